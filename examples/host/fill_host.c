/* A C host of libtallyweave that fills a report template through the library's template layer:
 * the template is read (CSV or xlsx), its figures asked for in one whole-report call, its cells
 * computed and the report written, as `tallyweave fill` does.
 *
 *   fill_host CONNECTION_STRING YEAR TEMPLATE MONTHS FORMAT [OUTPUT]
 *
 * MONTHS is "M" or "M1-M2", FORMAT one of csv, json, table and xlsx. The report goes to OUTPUT,
 * or to standard output when it is left out (not for xlsx). Every message of the library (a
 * template that cannot be read, a formula that cannot be computed, the cells that depend on a
 * failed figure) is one line on standard error. Exit status 0: filled; 1: not filled, or figures
 * failed; 2: wrong usage.
 *
 * Build it against an installed library with
 *   cc -std=c99 fill_host.c -o fill_host $(pkg-config --cflags --libs tallyweave)
 * or with the CMakeLists.txt beside it. To fill the example balance sheet of the demo books:
 *   tallyweave demo-db books.db
 *   fill_host sqlite:books.db 2024 examples/balance_sheet.xlsx 12 xlsx filled.xlsx */
#include <stdio.h>
#include <stdlib.h>

#include <tallyweave/tallyweave.h>

/* Prints the fill's texts of `kind`, one a line, on standard error. */
static void print_texts(const tw_fill_t* fill, const char* kind) {
  size_t count = 0;
  size_t i;
  char text[4096];
  if (tw_fill_get_count(fill, kind, &count) != TW_OK) return;
  for (i = 0; i < count; ++i) {
    if (tw_fill_get_text(fill, kind, i, text, sizeof text, NULL) == TW_OK) {
      fprintf(stderr, "%s\n", text);
    } else {
      fprintf(stderr, "(a message longer than %u bytes)\n", (unsigned)sizeof text);
    }
  }
}

int main(int argc, char** argv) {
  tw_dev_t* dev = NULL;
  tw_connection_t* connection = NULL;
  tw_template_t* tmpl = NULL;
  tw_fill_t* fill = NULL;
  char* error = NULL;
  tw_variant year, books;
  tw_status status;
  size_t failed = 0;
  int rc = 1;

  if (argc < 6 || argc > 7) {
    fprintf(stderr, "usage: fill_host CONNECTION_STRING YEAR TEMPLATE MONTHS FORMAT [OUTPUT]\n");
    return 2;
  }
  if (tw_connection_open(argv[1], &connection, &error) != TW_OK) {
    fprintf(stderr, "cannot open the books: %s\n", error ? error : "");
    tw_free(error);
    return 1;
  }
  if (tw_template_open(argv[3], &tmpl, &error) != TW_OK) {
    fprintf(stderr, "%s\n", error ? error : "the template cannot be read");
    tw_free(error);
    tw_connection_close(connection);
    return 1;
  }
  tw_dev_create(&dev);
  year = tw_variant_integer(strtol(argv[2], NULL, 10));
  books = tw_variant_text(argv[1]);
  tw_dev_Create(dev, &year, &books, &books, NULL, NULL);

  tw_fill_create(&fill);
  if (tw_fill_set_text(fill, "months", argv[4]) != TW_OK) {
    fprintf(stderr, "MONTHS takes M or M1-M2, not \"%s\"\n", argv[4]);
    rc = 2;
    goto done;
  }
  status = tw_template_fill(tmpl, fill, dev, connection);
  print_texts(fill, "findings");
  if (status != TW_OK) {
    print_texts(fill, "messages");
    goto done;
  }
  /* What could be filled is written all the same; the failed cells are named after it. */
  if (argc == 7) {
    status = tw_fill_write(fill, dev, connection, argv[5], argv[6]);
  } else {
    char* bytes = NULL;
    size_t size = 0;
    status = tw_fill_write_buffer(fill, dev, connection, argv[5], &bytes, &size);
    if (status == TW_OK) fwrite(bytes, 1, size, stdout);
    tw_free(bytes);
  }
  print_texts(fill, "messages");
  tw_fill_get_count(fill, "failed", &failed);
  rc = status == TW_OK && failed == 0 ? 0 : 1;

done:
  tw_fill_free(fill);
  tw_template_free(tmpl);
  tw_dev_release(dev);
  tw_connection_close(connection);
  return rc;
}
