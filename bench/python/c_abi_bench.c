/* The C side of the Python package's benchmark: the same calls as the package makes, timed in
 * C over libtallyweave's C interface.
 *
 *   c_abi_bench BOOKS YEAR REQUESTS REPEATS CALLS
 *
 * REQUESTS is a file of one request per line, "Sid<TAB>rdt<TAB>M1<TAB>M2". The program times
 * REPEATS whole-report calls over them (making the request objects, tw_dev_get_report, reading
 * every answer's value and releasing the objects, as Books.values does) and CALLS GetReportData
 * calls of an empty Sid, which runs no statement, so that only the cost of the call remains.
 * It prints one JSON object: the median and least seconds of a whole report, the sum of its
 * figures (so that the two sides can be seen to agree) and the nanoseconds of one empty call. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tallyweave/tallyweave.h"

enum { kMaxRequests = 4096, kMaxSid = 1024 };

typedef struct {
  char sid[kMaxSid];
  int64_t rdt, m1, m2;
} Request;

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void Check(tw_status status, const char* what) {
  if (status != TW_OK) {
    fprintf(stderr, "c_abi_bench: %s: %s\n", what, tw_status_text(status));
    exit(1);
  }
}

static int CompareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* Reads the requests file; returns how many there are. */
static size_t ReadRequests(const char* path, Request* requests) {
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    perror(path);
    exit(1);
  }
  size_t count = 0;
  char line[kMaxSid + 64];
  while (count < kMaxRequests && fgets(line, sizeof line, f) != NULL) {
    Request* r = &requests[count];
    char* tab = strchr(line, '\t');
    if (tab == NULL) continue;
    const size_t length = (size_t)(tab - line);
    if (length >= sizeof r->sid) continue;
    memcpy(r->sid, line, length);
    r->sid[length] = '\0';
    if (sscanf(tab + 1, "%lld\t%lld\t%lld", (long long*)&r->rdt, (long long*)&r->m1,
               (long long*)&r->m2) != 3) {
      continue;
    }
    ++count;
  }
  fclose(f);
  return count;
}

/* One whole report as Books.values makes it; returns the sum of the figures. */
static int64_t WholeReport(tw_dev_t* dev, tw_connection_t* connection, const Request* requests,
                           size_t count, tw_request_t** handles) {
  for (size_t i = 0; i < count; ++i) {
    Check(tw_request_create(&handles[i]), "tw_request_create");
    Check(tw_request_set_text(handles[i], "Sid", requests[i].sid), "set Sid");
    if (requests[i].rdt != TW_本月) {
      Check(tw_request_set_int(handles[i], "rdt", requests[i].rdt), "rdt");
    }
    if (requests[i].m1 != 0) Check(tw_request_set_int(handles[i], "M1", requests[i].m1), "M1");
    if (requests[i].m2 != 0) Check(tw_request_set_int(handles[i], "M2", requests[i].m2), "M2");
  }
  Check(tw_dev_get_report(dev, connection, handles, count), "tw_dev_get_report");
  int64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    int64_t value = 0;
    Check(tw_request_get_value(handles[i], &value), "tw_request_get_value");
    sum += value;
    Check(tw_request_free(handles[i]), "tw_request_free");
  }
  return sum;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: c_abi_bench BOOKS YEAR REQUESTS REPEATS CALLS\n");
    return 2;
  }
  static Request requests[kMaxRequests];
  static tw_request_t* handles[kMaxRequests];
  const size_t count = ReadRequests(argv[3], requests);
  const int repeats = atoi(argv[4]);
  const long calls = atol(argv[5]);
  if (repeats < 1 || repeats > 10000 || calls < 1) {
    fprintf(stderr, "c_abi_bench: REPEATS is 1 to 10000 and CALLS at least 1\n");
    return 2;
  }

  tw_connection_t* connection = NULL;
  char* error = NULL;
  if (tw_connection_open(argv[1], &connection, &error) != TW_OK) {
    fprintf(stderr, "c_abi_bench: cannot open %s: %s\n", argv[1], error ? error : "");
    tw_free(error);
    return 1;
  }
  tw_dev_t* dev = NULL;
  Check(tw_dev_create(&dev), "tw_dev_create");
  const tw_variant year = tw_variant_integer(atoi(argv[2]));
  const tw_variant books = tw_variant_text(argv[1]);
  Check(tw_dev_Create(dev, &year, &books, &books, NULL, NULL), "Create");

  double* seconds = calloc((size_t)repeats, sizeof *seconds);
  if (seconds == NULL) return 1;
  int64_t sum = WholeReport(dev, connection, requests, count, handles); /* warm the cache */
  for (int i = 0; i < repeats; ++i) {
    const double start = Now();
    sum = WholeReport(dev, connection, requests, count, handles);
    seconds[i] = Now() - start;
  }
  qsort(seconds, (size_t)repeats, sizeof *seconds, CompareDoubles);

  char sid[8];
  int64_t result = 0;
  const double start = Now();
  for (long i = 0; i < calls; ++i) {
    sid[0] = '\0';
    Check(tw_dev_GetReportData(dev, connection, sid, sizeof sid, NULL, NULL, NULL, NULL, NULL, NULL,
                               NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, &result),
          "GetReportData");
  }
  const double empty_call_ns = (Now() - start) / (double)calls * 1e9;

  char money[TALLYWEAVE_MONEY_TEXT_SIZE];
  Check(tw_money_format(sum, money, sizeof money), "tw_money_format");
  printf(
      "{\"requests\": %zu, \"report_median_s\": %.6f, \"report_min_s\": %.6f, "
      "\"report_sum\": \"%s\", \"empty_call_ns\": %.1f}\n",
      count, seconds[repeats / 2], seconds[0], money, empty_call_ns);
  free(seconds);
  tw_dev_release(dev);
  tw_connection_close(connection);
  return 0;
}
