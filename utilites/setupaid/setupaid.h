/* Setup support library: the six functions that an installation script
 * calls. libSETUPAID.so exports these names and nothing else; load it with
 * dlopen and resolve each with dlsym.
 *
 * Texts in and out are Windows-1251 bytes, NUL-terminated. An owner window
 * is an opaque pointer: accepted, never dereferenced. The library keeps no
 * state between calls; call one function at a time. No function throws.
 * docs/setupaid.md describes each call and what stands behind it on Linux.
 */
#ifndef TARN_SETUPAID_H
#define TARN_SETUPAID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HWND;

/* "is_exist", "is_run", "start" or "stop", in any case: 1 yes / accepted,
 * 0 no, refused, unknown command or a service that cannot be opened. */
int CtrlService(const char* service, const char* command);
/* Starts the command line (Windows quoting rules) in `folder` (null: the
 * caller's) and waits for it to end. Options: 'h' no terminal; 'x', 'i'
 * accepted. 1 when it ran (its exit status in *exit_code when given),
 * 0 when it could not be started. */
int LaunchProc(const char* command_line, const char* folder, const char* options,
               uint32_t* exit_code);
/* 1 administrator, or the check cannot be made, or the user goes on; 0 the
 * user stops. */
int CheckCurUserPriv(HWND owner);
/* 0 no SQL Server driver or service, 1 found but no connection, 2 connected
 * with settings that differ, 3 connected and as needed. */
int CheckSQL(HWND owner);
/* 1 when the system supports Unicode; otherwise a box and 0. */
int CheckUnicode(HWND owner);
/* 0 chosen (the path in `file`, room for 260 bytes), 1 cancelled,
 * -1 the dialog failed. The filter is "description|pattern|...". */
int ChooseFileDlg(HWND owner, const char* title, const char* filter, const char* default_ext,
                  const char* initial_folder, char* file);

#ifdef __cplusplus
}
#endif

#endif
