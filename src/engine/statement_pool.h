// StatementPool: the connections of one whole-report call that read the same state of the books
// (the call's own and the workers joined to its snapshot), on which the call runs independent
// statements at once.
//
// The whole report hands the pool the statements over the lines and vouchers that need no
// evaluation context (the grouped statements split by subject, the pass over the vouchers split
// by id): each task runs statements on the connection it is given and keeps what they read; the
// call's thread merges what the tasks kept once all are done. A task catches its own failures.
//
// The pool belongs to the call; Run is called from the call's thread only.
#ifndef TALLYWEAVE_ENGINE_STATEMENT_POOL_H_
#define TALLYWEAVE_ENGINE_STATEMENT_POOL_H_

#include <cstddef>
#include <functional>
#include <vector>

namespace tallyweave::data {
class Connection;
}

namespace tallyweave::engine {

using PoolTask = std::function<void(data::Connection& connection)>;

class StatementPool {
 public:
  virtual ~StatementPool() = default;
  // How many connections run tasks at once, the call's own included.
  virtual size_t width() const = 0;
  // Runs every task, each on one of the connections, one task per connection at a time and the
  // connections at once; returns when all are done.
  virtual void Run(const std::vector<PoolTask>& tasks) = 0;
};

}  // namespace tallyweave::engine

#endif  // TALLYWEAVE_ENGINE_STATEMENT_POOL_H_
