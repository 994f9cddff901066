#include "engine/database.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "base/saturating.h"
#include "document/payload.h"
#include "durability/loader.h"
#include "durability/marker.h"
#include "durability/save.h"
#include "engine/replay.h"

namespace ruzorira {
namespace {

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

// A relative path is made absolute against the directory current at the open: every
// later save names its files from the path, and after a chdir() they went to another
// directory (over another store's files there, without its lock) while the lock and
// the log stayed behind. Where the directory cannot be read the path is kept.
std::string anchored(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string dir(256, '\0');
  while (::getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE) return path;
    dir.resize(dir.size() * 2);
  }
  dir.resize(std::strlen(dir.c_str()));
  return dir == "/" ? "/" + path : dir + "/" + path;
}

// A symbolic link to the main file is followed to the file it names, hop by hop as the
// system would: every side file (lock, log, vector file) is named after the main file,
// and beside the link they are other files. Through a link the saved vector file was
// not found, and the lock kept no second opener out. Links to directories need nothing:
// names made from the path go through them.
Result<std::string> follow_links(std::string path, FileSystem& fs) {
  constexpr int kMaxHops = 40;  // the system's own limit (ELOOP)
  for (int hop = 0; hop < kMaxHops; ++hop) {
    auto target = fs.read_link(path);
    if (!target.ok()) return OrvaneError(std::move(target).error());
    if (!*target) return path;
    const std::string& text = **target;
    if (text.empty()) return OrvaneError(IoError::from_errno(ENOENT, path));
    // A relative text names a file in the link's own directory.
    const size_t slash = path.rfind('/');
    path = text.starts_with('/') || slash == std::string::npos ? text
                                                               : path.substr(0, slash + 1) + text;
  }
  return OrvaneError(IoError::from_errno(ELOOP, path));
}

Result<LockFile> take_lock_file(const std::string& path, FileSystem& fs) {
  const std::string lock_path = path + kLockSuffix;
  auto fd = fs.open(lock_path, O_WRONLY | O_CREAT, 0666);
  if (!fd.ok()) return OrvaneError(std::move(fd).error());
  LockFile lock(fs, *fd);
  if (!fs.lock_exclusive(*fd).ok()) {
    return OrvaneError::database_locked("Database '" + path +
                                        "' is already opened by another process. If this is "
                                        "unexpected, delete '" +
                                        lock_path + "'");
  }
  return lock;
}

// The lock files' descriptors open in this process. A child of fork() shares each
// one's open file description and with it the flock: were its copy left open, the
// store would stay locked after its owner closed it or died, for as long as the child
// lived. The child's fork handler closes them (the owner's descriptors keep the lock).
struct HeldLocks {
  std::mutex mu;
  std::vector<int> fds;
};

HeldLocks& held_locks() {
  static HeldLocks* const held = [] {
    auto* h = new HeldLocks;
    (void)::pthread_atfork([] { held_locks().mu.lock(); }, [] { held_locks().mu.unlock(); },
                           [] {
                             HeldLocks& c = held_locks();
                             // Only this thread exists in the child; close() is safe here.
                             for (int fd : c.fds) (void)::close(fd);
                             c.fds.clear();
                             c.mu.unlock();
                           });
    return h;
  }();
  return *held;
}

}  // namespace

LockFile::LockFile(FileSystem& fs, int fd) : fs_(&fs), fd_(fd), owner_(this_process_id()) {
  HeldLocks& held = held_locks();
  std::lock_guard<std::mutex> g(held.mu);
  held.fds.push_back(fd);
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    release();
    fs_ = o.fs_;
    fd_ = std::exchange(o.fd_, -1);
    owner_ = o.owner_;
  }
  return *this;
}

void LockFile::release() {
  if (fd_ < 0) return;
  if (owner_ == this_process_id()) {
    // Closing the descriptor releases the flock; the file itself stays. Under the
    // registry's mutex, so that no fork in between leaves a child a copy.
    HeldLocks& held = held_locks();
    std::lock_guard<std::mutex> g(held.mu);
    std::erase(held.fds, fd_);
    (void)fs_->close(fd_);
  }
  // In a forked child the descriptor was closed at the fork; its number may be in use.
  fd_ = -1;
}

Result<std::string> payload_text_checked(const Json& payload) {
  RZ_ASSIGN_OR_RETURN(std::string text, payload_text(payload));
  if (text.size() > database::kMaxPayloadBytes) {
    return OrvaneError::payload_too_large(text.size(), database::kMaxPayloadBytes);
  }
  return text;
}

// ---------------------------------------------------------------- open

// Slots of a mapped vector file compared with their saved signatures at open, evenly
// spread. Each is a random read of a file that is usually cold at open (some 1.5 ms
// here: 16,384 checks made a 1M x 128 store's cold open 5x slower), so this catches
// vectors that are wholly not this store's (another store's file, a wrong offset, a
// copy from a save far back), not a few stale ones.
constexpr uint64_t kVectorSpotChecks = 16;

template <VectorElement T>
Database<T>::Database(std::string path, FileSystem& fs, MemTable<T> store, Wal wal, LockFile lock,
                      const OpenConfig& config)
    : path_(std::move(path)),
      fs_(&fs),
      dim_(store.dim()),
      memtable_(std::make_shared<Store>(std::move(store))),
      wal_(std::make_shared<Log>(std::move(wal))),
      lock_file_(std::move(lock)),
      hook_(std::make_shared<NoopHook>()),
      search_state_(std::make_shared<std::mutex>()),
      zevuza_builds_(std::make_shared<ZevuzaBuilds>()),
      op_state_(std::make_shared<OpStateCell>()),
      memory_limit_(config.memory_limit),
      rom_(config.rom),
      owner_(this_process_id()) {}

template <VectorElement T>
Result<std::string> Database<T>::resolve_path(const std::string& path, FileSystem& fs) {
  return follow_links(anchored(path), fs);
}

template <VectorElement T>
Result<std::unique_ptr<Database<T>>> Database<T>::open_with_config(const std::string& given_path,
                                                                   const OpenConfig& config,
                                                                   FileSystem& fs) {
  if (config.dim == 0) return OrvaneError::invalid_input("Vector dimension must be at least 1");
  if (config.dim > database::kMaxDim) {
    return OrvaneError::invalid_input(fmt::format(
        "Vector dimension {} exceeds maximum allowed {} (would require {}MB per vector pool page)",
        config.dim, database::kMaxDim, (config.dim * 4) / 1048576));
  }
  // An empty path or one with a NUL byte would name some other file than the caller
  // meant (the NUL cuts the name short at the system call).
  if (given_path.empty() || given_path.find('\0') != std::string::npos) {
    return OrvaneError::invalid_input(
        "数据库路径不能为空或包含 NUL 字节 (Database path must be non-empty and free of NUL "
        "bytes)");
  }
  RZ_ASSIGN_OR_RETURN(const std::string path, follow_links(anchored(given_path), fs));
  // A directory would otherwise get as far as mapping it, with the system's "No such
  // device" for an error.
  if (auto dir = fs.open(path, O_RDONLY | O_DIRECTORY); dir.ok()) {
    (void)fs.close(*dir);
    return OrvaneError::invalid_input("数据库路径是一个目录 (Database path is a directory): " +
                                      path);
  }
  if (const std::string parent = parent_of(path); !parent.empty()) {
    auto made = fs.mkdir_all(parent);
    if (!made.ok()) return OrvaneError(std::move(made).error());
  }
  // From here on every failure releases the lock file with the objects built so far.
  RZ_ASSIGN_OR_RETURN(LockFile lock, take_lock_file(path, fs));
  // Loading and log replay of a large store take seconds: say so.
  const auto started = std::chrono::steady_clock::now();
  RZ_LOG_INFO(database::kLogTarget, "正在打开数据库：{} (Opening database: {})", path, path);

  file_format::LoadOptions options;
  options.load_text_index = config.load_text_index;
  RZ_ASSIGN_OR_RETURN(std::optional<MemTable<T>> loaded, file_format::load<T>(fs, path, options));
  MemTable<T> store = loaded ? std::move(*loaded) : MemTable<T>(config.dim);
  // Temporary files of a save that was cut short; every save writes them anew.
  file_format::remove_save_temporaries(fs, path);

  bool replayed = false;
  if (Wal::needs_recovery(path, fs)) {
    // A store that lives in its log alone is refused under another element type or
    // dimension before its log is cut: read as another type the log would end at its
    // first record, and replay would pass over inserts of another length; either way
    // the next save would empty the log.
    RZ_ASSIGN_OR_RETURN(
        bool type_recorded,
        file_format::check_dtype_file(fs, file_format::DataPaths(path), VectorType<T>::kName));
    RZ_ASSIGN_OR_RETURN(WalRecovery<T> rec, Wal::read_entries<T>(path, fs));
    // Where no file records the type, the log's vector records tell it.
    if (!type_recorded && rec.foreign_element_size != 0) {
      return file_format::dtype_mismatch(
          file_format::element_name_of_size(rec.foreign_element_size), VectorType<T>::kName);
    }
    if (!loaded) {
      for (const auto& e : rec.entries) {
        const auto* ins = std::get_if<wal::Insert<T>>(&e);
        if (ins != nullptr && ins->vector.size() != config.dim) {
          return OrvaneError::dimension_mismatch(config.dim, ins->vector.size());
        }
      }
    }
    RZ_TRY(Wal::truncate_to(path, rec.safe_offset, fs));
    const uint64_t count = rec.entries.size();
    if (count > 0) {
      RZ_LOG_INFO(database::kLogTarget,
                  "正在从 WAL 恢复 {} 条记录，安全截断至偏移 {} (Recovering {} entries from WAL, "
                  "truncated at offset {})",
                  count, rec.safe_offset, count, rec.safe_offset);
      transaction::replay_entries<T>(store, rec.entries);
      replayed = true;
    } else {
      RZ_LOG_INFO(database::kLogTarget,
                  "已清除损坏/未提交的 WAL 数据，回退至偏移 {} (Cleared corrupt/uncommitted WAL, "
                  "truncated to {})",
                  rec.safe_offset, rec.safe_offset);
    }
  }

  // The vector file has no checksum, and a copy from another save of the same size
  // passes the flush marker; an inline block is found through a header offset alone.
  // The main file's slot signatures were computed from the vectors saved with it; once
  // the log has rewritten the slots it holds, a live slot that still disagrees shows
  // vectors that are not this store's.
  if (loaded) {
    if (const auto slot = store.vector_signature_disagreement(kVectorSpotChecks)) {
      const bool mapped = store.vectors().has_map();
      return OrvaneError::corrupted_file(fmt::format(
          "向量与主数据文件保存的签名不符 (Vectors do not match the signatures saved in the "
          "main data file): 槽位 (slot) {}，向量来自 (vectors from) {}",
          *slot, mapped ? file_format::DataPaths(path).vec : path));
    }
  }

  store.set_zevuza_auto(config.auto_build_zevuza);

  if (config.expected_nodes) {
    // Only room beyond what the store holds; nothing to reserve never fails.
    const uint64_t have = store.node_count();
    const uint64_t additional = *config.expected_nodes > have ? *config.expected_nodes - have : 0;
    if (additional > 0) {
      RZ_ASSIGN_OR_RETURN(uint64_t bytes, store.estimate_reserve_bytes(additional));
      const uint64_t current = store.estimated_memory_bytes();
      if (config.memory_limit != 0 && sat_add(current, bytes) > config.memory_limit) {
        return OrvaneError::capacity_rejected(additional, bytes, current, config.memory_limit);
      }
      RZ_TRY(store.try_reserve_for_insert(additional));
    }
  }

  if (!loaded) {
    // Recorded before the log takes its first record, so that a store that was never
    // saved is refused under another element type instead of losing its log. Only a
    // safeguard: a store that cannot record it opens as before (every save retries).
    auto recorded =
        file_format::write_dtype_file(fs, file_format::DataPaths(path), VectorType<T>::kName);
    if (!recorded.ok()) {
      RZ_LOG_WARN(database::kLogTarget, "无法记录元素类型 (Could not record the element type): {}",
                  recorded.error().message());
    }
  }
  RZ_ASSIGN_OR_RETURN(Wal wal, Wal::open_with_sync(path, config.sync_mode, fs));
  const uint64_t nodes = store.node_count();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RZ_LOG_INFO(
      database::kLogTarget,
      "数据库已打开：{}，{} 个节点，用时 {:.3f} 秒 (Database opened: {}, {} nodes in {:.3f} s)",
      path, nodes, secs, path, nodes, secs);
  // Loaded as it is on disk: a save before the first change keeps the main file.
  std::optional<file_format::MainFileStamp> on_disk;
  if (loaded && !replayed && !config.rom) on_disk = file_format::stamp_main_file(store, path, fs);
  auto db = std::unique_ptr<Database>(
      new Database(path, fs, std::move(store), std::move(wal), std::move(lock), config));
  db->on_disk_ = std::move(on_disk);
  return db;
}

template <VectorElement T>
Database<T>::~Database() {
  compaction_.reset();  // stops and joins the thread
  // A forked child has no buffer of its own to write (and the parent's thread may have
  // held the log's mutex at the fork).
  if (owner_ == this_process_id()) {
    auto log = wal_->lock();
    if (!wal_->is_poisoned()) log->flush_writer();
  }
  lock_file_.release();
}

// ---------------------------------------------------------------- hook

template <VectorElement T>
std::shared_ptr<SearchHook> Database<T>::hook() const {
  return *lock_or_recover(hook_);
}

template <VectorElement T>
void Database<T>::set_hook(std::shared_ptr<SearchHook> hook) {
  if (!hook) hook = std::make_shared<NoopHook>();
  // The replaced hook is let go after the mutex: dropping it may run its owner's code
  // (a Python finaliser, a garbage collection that reads the hook), which takes the
  // mutex again.
  std::shared_ptr<SearchHook> replaced;
  {
    auto current = lock_or_recover(hook_);
    replaced = std::exchange(*current, std::move(hook));
  }
}

#define RZ_INSTANCE(T) template class Database<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
