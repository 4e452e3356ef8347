// A small C++ host: creates a Dev, fills the thread's context with Create, and asks for one
// figure from the SQLite books named on the command line.
#include <cstdio>
#include <string>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"

int main(int argc, char** argv) {
  using namespace tallyweave;
  const std::string books = argc > 1 ? argv[1] : "";
  const int year = argc > 2 ? std::stoi(argv[2]) : 2007;

  Dev dev;
  dev.Create(Variant(int32_t{year}), Variant(books), Variant(books));
  std::printf("Create: year %d, books '%s'\n", year, books.c_str());
  if (books.empty()) return 0;

  CaughtError error;
  auto connection = Connection::Open(books, &error);
  if (!connection) {
    std::fprintf(stderr, "cannot open %s: %d %s\n", books.c_str(), error.Number,
                 error.Description.c_str());
    return 1;
  }
  ReportRequest request;
  request.dCN = connection.get();
  request.Sid = "1001";
  request.rdt = ReportDataType::期末;
  request.M1 = 1;
  request.M2 = 12;
  const Money figure = dev.GetReportData(request);
  std::printf("期末 of %s, months 1-12: %s\n", request.Sid.c_str(), figure.ToString().c_str());
  return 0;
}
