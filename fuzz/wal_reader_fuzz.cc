// The write-ahead log comes from disk after a crash: any bytes must recover or be
// refused, never crash. Recovery must also be idempotent: cutting the file at the
// safe offset and reading again gives the same changes and the same offset.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "durability/wal.h"
#include "durability/wal_codec.h"
#include "vector/vector.h"

namespace {

const std::string& db_path() {
  static const std::string path = [] {
    // Set TMPDIR to a memory file system for speed: every input syncs the log.
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rz_wal_fuzz_XXXXXX";
    if (!::mkdtemp(tmpl.data())) ::abort();
    return tmpl + "/db";
  }();
  return path;
}

void write_log(const uint8_t* data, size_t size) {
  int fd = ::open((db_path() + ".wal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) ::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

template <class T>
void check(const uint8_t* data, size_t size) {
  using namespace ruzorira;
  (void)decode_wal_body<T>(std::string_view(reinterpret_cast<const char*>(data), size));
  write_log(data, size);
  auto first = Wal::read_entries<T>(db_path(), default_fs());
  if (!first.ok()) return;
  if (first->safe_offset > size) throw InvariantViolation("safe offset beyond the file");
  for (const auto& e : first->entries) {
    if (std::holds_alternative<wal::TxBegin>(e) || std::holds_alternative<wal::TxCommit>(e))
      throw InvariantViolation("a transaction marker was returned");
  }
  if (!Wal::truncate_to(db_path(), first->safe_offset, default_fs()).ok()) ::abort();
  auto again = Wal::read_entries<T>(db_path(), default_fs());
  if (!again.ok()) throw InvariantViolation("the cut log no longer reads");
  if (again->safe_offset != first->safe_offset || !(again->entries == first->entries))
    throw InvariantViolation("recovery is not idempotent");
  if (first->safe_offset > 6 && !Wal::needs_recovery(db_path(), default_fs()))
    throw InvariantViolation("a log with changes needs no recovery");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check<float>(data, size);
  check<ruzorira::f16>(data, size);
  check<uint64_t>(data, size);
  return 0;
}
