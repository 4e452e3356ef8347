/* A C host of libtallyweave: fills a few cells of a report from a set of books and shows the
 * library's warnings through its own callback.
 *
 *   c_host CONNECTION_STRING [YEAR]
 *
 * CONNECTION_STRING names the accounting database ("sqlite:/path/books.db", a path, or a
 * PostgreSQL connection string); YEAR is the accounting year (2024, the year of the books that
 * `tallyweave demo-db` writes, when left out).
 *
 * Each cell prints one tab-separated line: "cell", the subject code as sent, the report data
 * type, the first and last month, the code as the library wrote it back (trimmed), the year as
 * written back, and the figure. Each warning prints "warning" and its text, line breaks shown as
 * "\n".
 *
 * Build it against an installed library with
 *   cc -std=c99 c_host.c -o c_host $(pkg-config --cflags --libs tallyweave) \
 *     -Wl,-rpath,$(pkg-config --variable=libdir tallyweave)
 * (the run path finds the library in a prefix the loader does not search; README.md, "Linking a
 * host") or with the CMakeLists.txt beside it (find_package(Tallyweave)). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tallyweave/tallyweave.h>

struct cell {
  const char* sid;
  tw_ReportDataType rdt;
  int16_t m1;
  int16_t m2;
};

/* The report: closing balances, a period movement, turnovers, a composite code, a cash inflow,
 * and a subject whose books cannot be read (it ends in a warning). */
static const struct cell kCells[] = {
    {"  1001 ", TW_期末, 1, 3}, {"1002", TW_本期, 1, 3},  {"1001+1002", TW_期末, 1, 12},
    {"6001", TW_贷方, 1, 12},   {"1122", TW_借方, 3, 3},  {"2202", TW_年初, 1, 1},
    {"6001", TW_流入, 1, 12},   {"9999", TW_期末, 1, 12},
};

/* The message box of this host: prints the warning on standard output and counts it. */
static void show_warning(void* user_data, const char* message) {
  int* count = (int*)user_data;
  const char* p;
  ++*count;
  fputs("warning\t", stdout);
  for (p = message; *p != '\0'; ++p) {
    if (*p == '\r') continue;
    if (*p == '\n') {
      fputs("\\n", stdout);
    } else {
      putchar(*p);
    }
  }
  putchar('\n');
}

static int fail(const char* what, tw_status status) {
  fprintf(stderr, "c_host: %s: %s\n", what, tw_status_text(status));
  return 1;
}

int main(int argc, char** argv) {
  const char* books;
  long year = 2024;
  tw_dev_t* dev = NULL;
  tw_connection_t* connection = NULL;
  char* error = NULL;
  int warnings = 0;
  tw_status status;
  tw_variant iYear, sys_db, acc_db;
  size_t i;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: c_host CONNECTION_STRING [YEAR]\n");
    return 2;
  }
  books = argv[1];
  if (argc == 3) year = strtol(argv[2], NULL, 10);

  tw_set_message_box(show_warning, &warnings);

  status = tw_connection_open(books, &connection, &error);
  if (status != TW_OK) {
    fprintf(stderr, "c_host: cannot open %s: %s\n", books, error != NULL ? error : "");
    tw_free(error);
    return 1;
  }
  status = tw_create_instance(TALLYWEAVE_CLASS_NAME, &dev);
  if (status != TW_OK) return fail("create Dev", status);

  iYear = tw_variant_integer(year);
  sys_db = tw_variant_text("");
  acc_db = tw_variant_text(books);
  status = tw_dev_Create(dev, &iYear, &sys_db, &acc_db, NULL, NULL); /* "%" and "'" */
  if (status != TW_OK) return fail("Create", status);

  for (i = 0; i < sizeof kCells / sizeof kCells[0]; ++i) {
    const struct cell* c = &kCells[i];
    char sid[64];
    char figure[TALLYWEAVE_MONEY_TEXT_SIZE];
    int16_t m1 = c->m1, m2 = c->m2, yy = 0;
    int64_t units = 0;

    strcpy(sid, c->sid);
    /* The filters, the explicit dates and the flags are left out (NULL): they take their
     * defaults. */
    status = tw_dev_GetReportData(dev, connection, sid, sizeof sid, &c->rdt, &m1, &m2, &yy, NULL,
                                  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, &units);
    if (status != TW_OK) return fail("GetReportData", status);
    tw_money_format(units, figure, sizeof figure);
    printf("cell\t%s\t%d\t%d\t%d\t%s\t%d\t%s\n", c->sid, (int)c->rdt, (int)c->m1, (int)c->m2, sid,
           (int)yy, figure);
  }

  tw_dev_release(dev);
  tw_connection_close(connection);
  fprintf(stderr, "c_host: %d warning(s); unloadable: %s\n", warnings,
          tw_can_unload_now() ? "yes" : "no");
  return 0;
}
