/*
 * Keeps a log's chunks in a temporary file and feeds them back to a sink. Writes go on at the
 * descriptor's own offset, so successive appends lie end to end, while replay reads at positions
 * worked out from the chunk index and leaves that offset alone. The chunk count that append raises
 * bounds what replay reads.
 */
#include "log/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ct {

std::string tempdir(const char* dir) {
  if (dir != nullptr) return dir;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::unique_ptr<spool> spool::make(const std::string& dir, std::string& err) {
  // An empty dir gets no slash, which would otherwise name the root; the name is then relative to
  // the working directory.
  std::string name = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "closest-totalXXXXXX";
  // mkostemp overwrites the six X's in place, so it needs a writable, terminated copy.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    err = "cannot create temporary file in '" + dir + "': " + std::strerror(errno);
    return nullptr;
  }
  unlink(path.data());
  return std::unique_ptr<spool>(new spool(fd, path.data()));
}

spool::~spool() { ::close(fd_); }

bool spool::append(const oplog& o, size_t chunks, std::string& err) {
  const bool ok = o.save(chunks, [&](const void* p, size_t n) {
    const char* b = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t r = ::write(fd_, b, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // A write of 0 bytes sets no errno, yet the message below is built from it.
        if (r == 0) errno = ENOSPC;
        return false;
      }
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  });
  if (!ok) err = "write failed: " + path_ + ": " + std::strerror(errno);
  chunks_ += chunks;
  return ok;
}

std::optional<logerror> spool::replay(opsink& to, uint64_t ops) {
  oplog piece;
  uint64_t at = 0;
  for (uint64_t k = 0; k < chunks_ && at < ops; ++k) {
    // The last piece may be short: for ops = 2 * CHUNK + 5 the pieces are CHUNK, CHUNK and 5.
    const auto n = static_cast<size_t>(std::min<uint64_t>(oplog::CHUNK, ops - at));
    piece.clear();
    const bool ok = piece.load(n, [&](void* p, size_t bytes) {
      char* b = static_cast<char*>(p);
      for (uint64_t from = k * oplog::CHUNKBYTES; bytes > 0;) {
        const ssize_t r = ::pread(fd_, b, bytes, static_cast<off_t>(from));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          if (r == 0) errno = EIO;  // shorter than written
          return false;
        }
        b += r;
        from += static_cast<uint64_t>(r);
        bytes -= static_cast<size_t>(r);
      }
      return true;
    });
    if (!ok) return logerror{nullptr, 0, 0, "read failed: " + path_ + ": " + std::strerror(errno)};
    to.put(to.reserve(piece.size(), piece.adds()), piece);
    if (auto e = to.turn()) return e;
    at += n;
  }
  return std::nullopt;
}

}  // namespace ct
