#pragma once
// The engine's single error type, the I/O and serialiser errors it wraps, and the
// exception thrown for a broken invariant (a caller bug, never user input).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace ruzorira {

// A broken invariant. It unwinds (poisoning exclusive locks on the way) and the
// bindings turn it into a Python exception: the process never dies.
class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void throw_invariant(const char* file, int line, const std::string& what);

#define RZ_CHECK(cond, msg)                                              \
  do {                                                                   \
    if (!(cond)) ::ruzorira::throw_invariant(__FILE__, __LINE__, (msg)); \
  } while (0)

// An operating-system or standard-library I/O failure, kept whole.
struct IoError {
  int code = 0;             // errno value, 0 when the failure has no OS code
  std::string description;  // the full display text

  static IoError from_errno(int err);
  // Display text "<context>: <strerror> (os error N)".
  static IoError from_errno(int err, const std::string& context);
  // A failure with no OS code, such as "invalid data" found by a reader.
  static IoError other(std::string description);
  static IoError invalid_data(std::string description);
  static IoError unexpected_eof();

  const std::string& message() const { return description; }
  bool operator==(const IoError&) const = default;
};

// An error of the fixed-width record serialiser.
struct SerialError {
  std::string description;
  const std::string& message() const { return description; }
  bool operator==(const SerialError&) const = default;
};

enum class ErrorKind : uint8_t {
  Io = 0,
  Serialization = 1,
  DimensionMismatch = 2,
  NodeNotFound = 3,
  InvalidVector = 4,
  PayloadTooLarge = 5,
  NodeAlreadyExists = 6,
  DatabaseLocked = 7,
  CorruptedFile = 8,
  QueryParse = 9,
  QueryExecution = 10,
  HookLoad = 11,
  WalClosed = 12,
  CapacityRejected = 13,
  CapacityAllocationFailed = 14,
  DatabaseClosed = 15,
  UnsupportedWalVersion = 16,
  InvalidInput = 17,
  Database = 18,
};

class OrvaneError {
 public:
  struct Two {
    uint64_t a = 0, b = 0;
    bool operator==(const Two&) const = default;
  };
  struct Capacity {
    uint64_t requested_nodes = 0, added_bytes = 0, current_bytes = 0, limit_bytes = 0;
    bool operator==(const Capacity&) const = default;
  };
  using Data =
      std::variant<std::monostate, IoError, SerialError, std::string, uint64_t, Two, Capacity>;

  OrvaneError() = default;
  // An I/O error passes on unchanged (no text is added).
  OrvaneError(IoError e) : kind_(ErrorKind::Io), data_(std::move(e)) {}
  OrvaneError(SerialError e) : kind_(ErrorKind::Serialization), data_(std::move(e)) {}

  static OrvaneError dimension_mismatch(uint64_t expected, uint64_t actual) {
    return {ErrorKind::DimensionMismatch, Two{expected, actual}};
  }
  static OrvaneError node_not_found(uint64_t id) { return {ErrorKind::NodeNotFound, id}; }
  static OrvaneError invalid_vector(std::string t) {
    return {ErrorKind::InvalidVector, std::move(t)};
  }
  static OrvaneError payload_too_large(uint64_t size, uint64_t limit) {
    return {ErrorKind::PayloadTooLarge, Two{size, limit}};
  }
  static OrvaneError node_already_exists(uint64_t id) { return {ErrorKind::NodeAlreadyExists, id}; }
  static OrvaneError database_locked(std::string t) {
    return {ErrorKind::DatabaseLocked, std::move(t)};
  }
  static OrvaneError corrupted_file(std::string t) {
    return {ErrorKind::CorruptedFile, std::move(t)};
  }
  static OrvaneError query_parse(std::string t) { return {ErrorKind::QueryParse, std::move(t)}; }
  static OrvaneError query_execution(std::string t) {
    return {ErrorKind::QueryExecution, std::move(t)};
  }
  static OrvaneError hook_load(std::string t) { return {ErrorKind::HookLoad, std::move(t)}; }
  static OrvaneError wal_closed() { return {ErrorKind::WalClosed, std::monostate{}}; }
  static OrvaneError capacity_rejected(uint64_t requested_nodes, uint64_t added_bytes,
                                       uint64_t current_bytes, uint64_t limit_bytes) {
    return {ErrorKind::CapacityRejected,
            Capacity{requested_nodes, added_bytes, current_bytes, limit_bytes}};
  }
  static OrvaneError capacity_allocation_failed(std::string t) {
    return {ErrorKind::CapacityAllocationFailed, std::move(t)};
  }
  static OrvaneError database_closed() { return {ErrorKind::DatabaseClosed, std::monostate{}}; }
  static OrvaneError unsupported_wal_version(uint16_t found, uint16_t supported) {
    return {ErrorKind::UnsupportedWalVersion, Two{found, supported}};
  }
  static OrvaneError invalid_input(std::string t) {
    return {ErrorKind::InvalidInput, std::move(t)};
  }
  static OrvaneError database(std::string t) { return {ErrorKind::Database, std::move(t)}; }

  ErrorKind kind() const { return kind_; }
  const Data& data() const { return data_; }
  // The carried text of a text kind (empty otherwise).
  const std::string& text() const;
  // The display text, byte for byte the system's message.
  std::string message() const;

  bool operator==(const OrvaneError&) const = default;

 private:
  OrvaneError(ErrorKind k, Data d) : kind_(k), data_(std::move(d)) {}
  ErrorKind kind_ = ErrorKind::Database;
  Data data_;
};

}  // namespace ruzorira
