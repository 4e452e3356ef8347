// The files the command writes (fill's reports, demo-db's books), all by one set of rules, so
// that writing an output never damages what its name stands for:
//
// - No file yet, or a regular file: the content goes to a new temporary file in the same folder,
//   which then replaces the name by rename, so the file is there whole or not at all. A replaced
//   file's permission bits are kept, and so are its owner and group where the process may set
//   them.
// - A regular file with more than one name (hard links): the content still goes to a temporary
//   file first, so a failed write leaves the old content; it is then copied into the file in
//   place, space reserved first, so that every name sees the new content.
// - A symbolic link is followed (a chain of them too) and the rules apply to what it names; the
//   link stays a link. A link to nothing creates the file it names.
// - A FIFO or a device (/dev/stdout, /dev/null, a terminal, a pipe): opened and written as it is.
// - A directory or a socket: refused.
//
// Every failure to write, sync or close is reported; nothing is reported as written that was not.
//
// An OutputFile belongs to one thread. Dropping it without Commit leaves the file that was named
// as it was, and removes the temporary file (a FIFO or a device may have received part of the
// content).
#ifndef TALLYWEAVE_TEMPLATE_OUTPUT_FILE_H_
#define TALLYWEAVE_TEMPLATE_OUTPUT_FILE_H_

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

namespace tallyweave::templates {

class OutputFile {
 public:
  // Opens `path` for content handed to Write. Nothing, with the reason in `*error`, when the path
  // is refused or cannot be opened; a FIFO's open waits for its reader.
  static std::unique_ptr<OutputFile> Open(const std::string& path, std::string* error);
  // Opens `path` for a writer that takes a file name (a workbook, a database): the writer writes
  // the new file named by temporary_path(), which Commit puts in place by the same rules (for a
  // FIFO or a device the temporary file is in the system's temporary folder, and its content is
  // copied in).
  static std::unique_ptr<OutputFile> OpenForNamedWriter(const std::string& path,
                                                        std::string* error);
  // Standard output, written as it is and left open.
  static std::unique_ptr<OutputFile> StandardOutput();

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends to the content (buffered). After a failure further writes are dropped; Commit
  // reports it.
  void Write(std::string_view data);
  // The path as it was given (empty for standard output).
  const std::string& path() const { return path_; }
  // The file a named writer writes; empty for an OutputFile that is written through Write.
  const std::string& temporary_path() const { return temporary_; }
  // Ends the output: the last of the content written out and synced, the file closed and put in
  // place. Empty on success, else the reason, naming the path as it was given.
  std::string Commit();

 private:
  enum class Way { kReplace, kCopyInPlace, kDirect };
  OutputFile() = default;
  static std::unique_ptr<OutputFile> Make(const std::string& path, bool named, std::string* error);
  bool Flush();
  std::string Fail(const std::string& what, int error_number);
  std::string CommitReplace();
  std::string CommitCopy(const std::string& into, bool reserve);
  void Discard();

  std::string path_;    // as given, for messages
  std::string target_;  // the file the content goes to, links followed
  Way way_ = Way::kReplace;
  bool exists_ = false;    // target_ was a file before
  struct stat before_ {};  // what target_ was then
  std::string temporary_;  // the temporary file, when there is one
  bool named_ = false;     // a named writer writes temporary_
  int fd_ = -1;            // what Write writes to
  bool own_fd_ = true;     // fd_ is closed by this object
  std::string buffer_;
  std::string failure_;  // the first write failure
  bool committed_ = false;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_OUTPUT_FILE_H_
