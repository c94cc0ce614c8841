/* Prints the records of a Paradox table through pxlib, one line each, the
 * fields separated by '|': the tests' outside reader of Paradox files (memo
 * values as their length, "<n bytes>").
 * Exit status 0 when every record was read, 1 when the file does not open,
 * 2 when a record or a field cannot be read. */
#include <paradox.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int PrintField(pxdoc_t* doc, const pxfield_t* f, char* data) {
  switch (f->px_ftype) {
    case pxfAlpha: {
      char* text = NULL;
      const int r = PX_get_data_alpha(doc, data, f->px_flen, &text);
      if (r < 0) return -1;
      if (r == 0 || text == NULL) {
        fputs("<null>", stdout);
        return 0;
      }
      size_t n = strlen(text);
      while (n > 0 && text[n - 1] == ' ') --n;
      fwrite(text, 1, n, stdout);
      doc->free(doc, text);
      return 0;
    }
    case pxfShort: {
      short v = 0;
      const int r = PX_get_data_short(doc, data, f->px_flen, &v);
      if (r < 0) return -1;
      if (r == 0) fputs("<null>", stdout); else printf("%d", v);
      return 0;
    }
    case pxfLong:
    case pxfAutoInc: {
      long v = 0;
      const int r = PX_get_data_long(doc, data, f->px_flen, &v);
      if (r < 0) return -1;
      if (r == 0) fputs("<null>", stdout); else printf("%ld", v);
      return 0;
    }
    case pxfNumber: {
      double v = 0;
      const int r = PX_get_data_double(doc, data, f->px_flen, &v);
      if (r < 0) return -1;
      if (r == 0) fputs("<null>", stdout); else printf("%.10g", v);
      return 0;
    }
    case pxfMemoBLOb: {
      /* pxlib 0.6.8 aborts in PX_set_blob_file on every .mb of whole 4 KiB
       * units, so a memo is given by the length that its reference says. */
      char* value = NULL;
      int mod = 0, size = 0;
      /* Without the .mb it fails, but it has read the length by then. */
      PX_get_data_blob(doc, data, f->px_flen, &mod, &size, &value);
      if (value != NULL) doc->free(doc, value);
      if (size <= 0) fputs("<null>", stdout); else printf("<%d bytes>", size);
      return 0;
    }
    default:
      fputs("?", stdout);
      return 0;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: tarn-pxread TABLE.db\n", stderr);
    return 1;
  }
  pxdoc_t* doc = PX_new();
  if (doc == NULL || PX_open_file(doc, argv[1]) < 0) {
    fprintf(stderr, "tarn-pxread: %s does not open\n", argv[1]);
    if (doc != NULL) PX_delete(doc);
    return 1;
  }
  const int records = PX_get_num_records(doc);
  const int fields = PX_get_num_fields(doc);
  pxfield_t* f = PX_get_fields(doc);
  char* data = malloc((size_t)PX_get_recordsize(doc) + 1);
  int rc = 0;
  for (int r = 0; r < records && rc == 0; ++r) {
    if (PX_get_record(doc, r, data) == NULL) {
      fprintf(stderr, "tarn-pxread: record %d of %d cannot be read\n", r, records);
      rc = 2;
      break;
    }
    char* at = data;
    for (int i = 0; i < fields; ++i) {
      if (i > 0) fputc('|', stdout);
      if (PrintField(doc, &f[i], at) != 0) {
        fprintf(stderr, "tarn-pxread: field %d of record %d cannot be read\n", i, r);
        rc = 2;
        break;
      }
      at += f[i].px_flen;
    }
    fputc('\n', stdout);
  }
  free(data);
  PX_close(doc);
  PX_delete(doc);
  return rc;
}
