// The PostgreSQL sink of the demo books. Not built yet: the command reports it instead.
#include <stdexcept>

#include "demo_books.h"

namespace tallyweave::tool {

std::unique_ptr<BookSink> MakePostgresSink(const std::string&) {
  throw std::runtime_error("writing demo books to PostgreSQL is not built into this command");
}

}  // namespace tallyweave::tool
