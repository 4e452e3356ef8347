// Statements streamed by the PostgreSQL driver (Connection::QueryStreamed, the lines behind a
// figure): on a live test server (TALLYWEAVE_TEST_PG), the rows, values, column names and errors
// are those of the whole read with any batch size, on the driver's own connection and a host's,
// in and out of a snapshot; a reader that stops early, a statement run between batches and a
// session lost between batches leave the connection as every other statement does.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "books.h"
#include "data/connection.h"
#include "tallyweave/caught_error.h"
#include "tallyweave/connection.h"

#ifdef TALLYWEAVE_WITH_POSTGRES
#include <libpq-fe.h>
#endif

namespace tallyweave::testing {
namespace {

#ifdef TALLYWEAVE_WITH_POSTGRES

// What reading a statement to its end gave: the column names, the rows, and the error that
// ended it, if one did.
struct Read {
  std::vector<std::string> names;
  std::vector<std::vector<Variant>> rows;
  std::optional<CaughtError> error;
};

Read ReadAll(data::Connection& cn, const std::string& sql, data::ReadMode mode) {
  Read read;
  data::Recordset rs;
  try {
    rs.Open(sql, cn, mode);
    for (int i = 0; i < rs.FieldCount(); ++i) read.names.push_back(rs.FieldName(i));
    while (!rs.Eof()) {
      std::vector<Variant> row;
      for (int i = 0; i < rs.FieldCount(); ++i) row.push_back(rs.Fields(i));
      read.rows.push_back(std::move(row));
      rs.MoveNext();
    }
  } catch (const CaughtError& error) {
    read.error = error;
  }
  return read;
}

// The first field of a statement's first row, read whole.
Variant One(data::Connection& cn, const std::string& sql) {
  const Read read = ReadAll(cn, sql, data::ReadMode::kWhole);
  EXPECT_FALSE(read.error.has_value()) << sql << ": " << read.error->Description;
  EXPECT_FALSE(read.rows.empty()) << sql;
  return read.rows.empty() ? Variant() : read.rows[0][0];
}

class PostgresStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TALLYWEAVE_TEST_PG") == nullptr) {
      GTEST_SKIP() << "TALLYWEAVE_TEST_PG is not set (run under scripts/with-test-postgres)";
    }
    books_ = MakePostgresBooks({});
    books_->Run(R"(
      CREATE TABLE item (id INTEGER, money NUMERIC(18,4), note TEXT, day DATE);
      INSERT INTO item SELECT g, g * 1.2345, CASE WHEN g % 3 = 0 THEN NULL ELSE '行' || g END,
                              DATE '2007-01-01' + g
                       FROM generate_series(1, 23) g;
    )");
    own_ = data::Open(books_->connection_string());
    host_ = PQconnectdb(books_->connection_string().c_str());
    ASSERT_EQ(PQstatus(host_), CONNECTION_OK);
    CaughtError error;
    wrapped_ = Connection::WrapPostgres(host_, &error);
    ASSERT_NE(wrapped_, nullptr) << error.Description;
  }
  void TearDown() override {
    wrapped_.reset();
    if (host_ != nullptr) PQfinish(host_);
  }

  // Runs a statement on the host's own session.
  void Host(const std::string& sql) {
    PGresult* result = PQexec(host_, sql.c_str());
    EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK ||
                PQresultStatus(result) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(host_);
    PQclear(result);
  }

  data::Connection& Hosts() { return data::ConnectionAccess::Driver(*wrapped_); }

  // The connections a stream is read on, each in the state the case puts it in (the driver's own
  // outside and inside a snapshot, the host's idle and inside its transaction); `run` is called
  // with each, and the state is left after.
  template <typename Run>
  void OnEveryConnection(Run&& run) {
    run(*own_, "own");
    own_->BeginSnapshot();
    run(*own_, "own in a snapshot");
    EXPECT_TRUE(own_->EndSnapshot());
    run(Hosts(), "host's");
    Host("begin");
    run(Hosts(), "host's in its transaction");
    EXPECT_EQ(PQtransactionStatus(host_), PQTRANS_INTRANS);
    Host("rollback");
    EXPECT_EQ(PQtransactionStatus(host_), PQTRANS_IDLE);
  }

  std::unique_ptr<Books> books_;
  std::unique_ptr<data::Connection> own_;
  PGconn* host_ = nullptr;
  std::unique_ptr<Connection> wrapped_;
};

TEST_F(PostgresStreamTest, RowsAndErrorsAreThoseOfTheWholeRead) {
  const char* statements[] = {
      "select id, money, note, day, money * 0 as zero, null::int as nothing from item",
      "select id from item where id > 99",
      "select 1.50::numeric(18,2), true, 'x'::text, timestamp '2007-01-05 00:00:00', 2::int8",
      "select [id], [note] from item where [note] like '行1%'",
      "select id, 100 / (12 - id) from item",  // fails part way through the rows
      "select * from D1999CredenceItem",       // a missing year's table
      "select amount from item",
      "select from where",
      "select 1; select 2",
  };
  for (const size_t batch : {size_t{1}, size_t{2}, size_t{7}, size_t{23}, size_t{1000}}) {
    own_->set_stream_batch_rows(batch);
    Hosts().set_stream_batch_rows(batch);
    OnEveryConnection([&](data::Connection& cn, const std::string& where) {
      for (const char* sql : statements) {
        SCOPED_TRACE(where + ", batch " + std::to_string(batch) + ": " + sql);
        const Read whole = ReadAll(cn, sql, data::ReadMode::kWhole);
        const Read streamed = ReadAll(cn, sql, data::ReadMode::kStreamed);
        ASSERT_EQ(streamed.error.has_value(), whole.error.has_value());
        if (whole.error) {
          EXPECT_EQ(streamed.error->Number, whole.error->Number);
          EXPECT_EQ(streamed.error->Description, whole.error->Description);
          EXPECT_EQ(streamed.error->Source, whole.error->Source);
        } else {
          EXPECT_EQ(streamed.names, whole.names);
          EXPECT_EQ(streamed.rows, whole.rows);
        }
        // The connection goes on as after any statement.
        EXPECT_EQ(One(cn, "select count(*) from item"), Variant(int64_t{23}));
      }
    });
  }
}

// A reader that stops after a few rows ends the statement: the next statement runs at once,
// a snapshot keeps its state, and a host's session is left as it was.
TEST_F(PostgresStreamTest, AReaderThatStopsEarlyEndsTheStatement) {
  own_->set_stream_batch_rows(2);
  Hosts().set_stream_batch_rows(2);
  OnEveryConnection([&](data::Connection& cn, const std::string& where) {
    SCOPED_TRACE(where);
    {
      data::Recordset rs;
      rs.Open("select id from item", cn, data::ReadMode::kStreamed);
      rs.MoveNext();
      rs.MoveNext();
      EXPECT_EQ(rs.Fields(0), Variant(int32_t{3}));
    }
    EXPECT_EQ(One(cn, "select count(*) from item"), Variant(int64_t{23}));
    // A second streamed statement runs from its start.
    const Read again = ReadAll(cn, "select id from item", data::ReadMode::kStreamed);
    ASSERT_EQ(again.rows.size(), 23u);
    EXPECT_EQ(again.rows.front()[0], Variant(int32_t{1}));
  });
  // The snapshot read before and after its streams, not what was written in between.
  own_->BeginSnapshot();
  ReadAll(*own_, "select id from item", data::ReadMode::kStreamed);
  books_->Run("INSERT INTO item VALUES (24, 0, NULL, NULL)");
  {
    data::Recordset rs;
    rs.Open("select id from item", *own_, data::ReadMode::kStreamed);
  }
  EXPECT_EQ(One(*own_, "select count(*) from item"), Variant(int64_t{23}));
  own_->EndSnapshot();
  EXPECT_EQ(One(*own_, "select count(*) from item"), Variant(int64_t{24}));
}

// Statements between two batches run in the stream's transaction and leave it reading on.
TEST_F(PostgresStreamTest, StatementsBetweenBatches) {
  own_->set_stream_batch_rows(3);
  Hosts().set_stream_batch_rows(3);
  OnEveryConnection([&](data::Connection& cn, const std::string& where) {
    SCOPED_TRACE(where);
    data::Recordset rs;
    rs.Open("select id from item", cn, data::ReadMode::kStreamed);
    int64_t sum = 0;
    int rows = 0;
    while (!rs.Eof()) {
      sum += rs.Fields(0).integer();
      ++rows;
      // Every other one on the same text, so that the driver's own connection prepares it.
      EXPECT_EQ(One(cn, "select count(*) from item"), Variant(int64_t{23}));
      EXPECT_EQ(ReadAll(cn, "select * from D1999Credence", data::ReadMode::kWhole).error->Number,
                error_number::kNoSuchObject);
      const Read inner = ReadAll(cn, "select id from item", data::ReadMode::kStreamed);
      EXPECT_EQ(inner.rows.size(), 23u);
      rs.MoveNext();
    }
    EXPECT_EQ(rows, 23);
    EXPECT_EQ(sum, 23 * 24 / 2);

    // A reader kept open after its stream has ended with its last batch does not end the next
    // stream when it goes.
    auto done = std::make_unique<data::Recordset>();
    done->Open("select id from item where id = 1", cn, data::ReadMode::kStreamed);
    data::Recordset next;
    next.Open("select id from item", cn, data::ReadMode::kStreamed);
    next.MoveNext();
    done.reset();
    rows = 1;
    while (!next.Eof()) {
      ++rows;
      next.MoveNext();
    }
    EXPECT_EQ(rows, 23);
  });
}

// A streamed statement changes the session no more than any other: what it sets is rolled back
// with its transaction, and it writes nothing.
TEST_F(PostgresStreamTest, AStreamedStatementLeavesTheSessionReadOnly) {
  own_->set_stream_batch_rows(2);
  Hosts().set_stream_batch_rows(2);
  OnEveryConnection([&](data::Connection& cn, const std::string& where) {
    SCOPED_TRACE(where);
    for (const char* opener :
         {"select set_config('default_transaction_read_only', 'off', false) from item",
          "select set_config('transaction_read_only', 'off', false) from item",
          "select lo_from_bytea(0, '\\x41'::bytea) from item"}) {
      ReadAll(cn, opener, data::ReadMode::kStreamed);
      // Stopped after its first row, too (the one that cannot run fails at once).
      try {
        data::Recordset rs;
        rs.Open(opener, cn, data::ReadMode::kStreamed);
      } catch (const CaughtError&) {
      }
      // The host's own transaction may write; what the library's statement wrote there is
      // rolled back to its savepoint, as the count at the end shows.
      const Read write =
          ReadAll(cn, "insert into item values (99) returning id", data::ReadMode::kWhole);
      if (where == "host's in its transaction") continue;
      ASSERT_TRUE(write.error.has_value()) << opener;
      EXPECT_NE(write.error->Description.find("25006"), std::string::npos)
          << write.error->Description;
    }
  });
  EXPECT_EQ(One(*own_, "select count(*) from pg_largeobject_metadata"), Variant(int64_t{0}));
  EXPECT_EQ(One(*own_, "select count(*) from item"), Variant(int64_t{23}));
}

// A session lost between two batches fails the next read as any statement fails on a lost
// session (0x80004005, counted); the next statement runs on a new session.
TEST_F(PostgresStreamTest, ASessionLostBetweenBatches) {
  own_->set_stream_batch_rows(2);
  const Variant pid = One(*own_, "select pg_backend_pid()");
  const uint64_t failures = own_->connection_failures();
  data::Recordset rs;
  rs.Open("select id from item", *own_, data::ReadMode::kStreamed);
  rs.MoveNext();
  books_->Run("select pg_terminate_backend(" + std::to_string(pid.integer()) + ")");
  try {
    while (!rs.Eof()) rs.MoveNext();
    ADD_FAILURE() << "the stream read on after its session ended";
  } catch (const CaughtError& error) {
    EXPECT_EQ(error.Number, error_number::kCannotOpen) << error.Description;
  }
  EXPECT_EQ(own_->connection_failures(), failures + 1);
  rs.Close();
  EXPECT_EQ(One(*own_, "select count(*) from item"), Variant(int64_t{23}));
  EXPECT_NE(One(*own_, "select pg_backend_pid()"), pid);
}

#endif  // TALLYWEAVE_WITH_POSTGRES

}  // namespace
}  // namespace tallyweave::testing
