/*
 * Starts the agent by handing the command line to Tarn2ctlMain.
 */
#include "agent/tarn2ctl_app.h"

// The process exit code is whatever Tarn2ctlMain returns.
int main(int argc, char** argv) { return Tarn2ctlMain(argc, argv); }
