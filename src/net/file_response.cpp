/*
 * Turns a name, a path or an open descriptor into a finished answer. The tree entry points wrap
 * their files in a Source, and serveTree settles redirects, index files and listings on top of it,
 * so disk and embedded trees follow the same rules. File answers end in serveContent, which must
 * run after the BeforeServe callback because it reads the ETag and Content-Type the callback may
 * have set. Failures travel as errno values in Node::error until fileError maps them to a status.
 */
#include "net/file_response.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/dir_entries.h"
#include "base/paths.h"
#include "base/strings.h"
#include "net/byte_range.h"
#include "net/conditional.h"
#include "net/content_type.h"
#include "net/folder_listing.h"
#include "net/http_date.h"

namespace quorvel::net {

namespace chr = std::chrono;

namespace {

// Modification times at the epoch count as unknown, and comparisons use whole seconds.
std::optional<chr::sys_seconds> knownTime(std::optional<chr::sys_seconds> t) {
  // A file stamped exactly 1970-01-01 00:00:00 is therefore sent without Last-Modified.
  if (!t || t->time_since_epoch().count() == 0) return std::nullopt;
  return t;
}

// An error in place of the content: headers that described the content go.
void serveError(Response& res, unsigned status, std::string_view text) {
  // A BeforeServe callback may already have set these for the file, and they would be wrong for
  // the error text. Content-Range is left alone because the 416 answer sets it just before coming
  // here.
  for (std::string_view h : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"})
    res.headers.erase(h);
  plainError(res, status, text);
}

// The part takes its own share of the open file, so the descriptor stays open until the answer is
// dropped. For bytes in memory, `offset` must not exceed the size, or substr throws.
BodyPart contentPart(const FileContent& c, std::uint64_t offset, std::uint64_t length) {
  if (c.file) return BodyPart::fileRange(c.file, offset, length);
  return BodyPart::bytes(c.memory.substr(offset, length));
}

// The type for the content's name, else the one its first bytes suggest.
std::string contentTypeOf(const FileContent& c) {
  std::string_view byName = contentTypeForName(c.name);
  if (!byName.empty()) return std::string(byName);
  if (!c.file) return std::string(sniffContentType(c.memory.substr(0, kSniffLen)));
  // The buffer never exceeds the file: a 100-byte file asks for 100 bytes, a large one for 512.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kSniffLen)), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    // pread takes an explicit offset and leaves the descriptor's own position alone, so sniffing
    // does not disturb other users of the same open file.
    ssize_t n = ::pread(c.file->fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error stops here, and the type is guessed from whatever arrived; the
    // file may have shrunk since its size was taken.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return std::string(sniffContentType(head));
}

// The last element of a slash-separated path ("/a/b/" gives "b", "/" gives "/").
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A redirect relative to the request's own path; the query goes along.
void localRedirect(const Request& req, Response& res, std::string location) {
  // rawQuery is still escaped as the client sent it, so it is appended without escaping it again.
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.set("Location", location);
  res.body.clear();
  res.parts.clear();
}

// `rel` without empty and "." segments; nullopt when it has a ".." segment or a NUL.
std::optional<std::string> cleanName(std::string_view rel) {
  // A NUL would end the path early once it is passed to open() as a C string.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    // Each pass cuts one segment off the front: "css//./app.css" yields "css", "", "." and
    // "app.css", and comes out as "css/app.css".
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // Such a segment is refused rather than resolved, so even "a/../b" gives nullopt and a joined
    // path cannot climb above the root by its text.
    if (seg == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

// One name looked up in a tree: a file ready to serve, a folder, or an errno value.
struct Node {
  // Zero means success; otherwise the other fields are not to be used.
  int error = 0;
  bool dir = false;
  FileContent content;  // for a folder: its modification time, and on disk its fd
};

class Source {
 public:
  virtual ~Source() = default;
  // `name` is clean: "" for the root, else segments joined by '/'.
  virtual Node open(const std::string& name) const = 0;
  // The entries of a folder opened by `open`; false when it cannot be read.
  virtual bool list(const std::string& name, const Node& dir, std::vector<dirEntry>& out) const = 0;
};

// Only whole seconds are kept, which is as fine as an HTTP date can express.
std::optional<chr::sys_seconds> mtimeOf(const struct stat& st) {
  return chr::sys_seconds(chr::seconds(st.st_mtim.tv_sec));
}

// Fills a node from an open descriptor. Only folders and regular files are served.
Node nodeFromFd(std::shared_ptr<const OpenFile> file, std::string_view name) {
  Node n;
  struct stat st {};
  // Asking the descriptor instead of the path means type, size and time belong to the file that
  // will be sent, even if the path is replaced meanwhile.
  if (::fstat(file->fd, &st) != 0) {
    n.error = errno;
    return n;
  }
  if (S_ISDIR(st.st_mode)) {
    n.dir = true;
  } else if (!S_ISREG(st.st_mode)) {
    // Devices, sockets and FIFOs look like missing files, so they end as 404.
    n.error = ENOENT;
    return n;
  }
  n.content.name = std::string(baseName(name));
  n.content.size = n.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  n.content.modified = mtimeOf(st);
  n.content.file = std::move(file);
  return n;
}

Node openDisk(const std::string& path) {
  Node n;
  if (path.find('\0') != std::string::npos) {
    n.error = ENOENT;
    return n;
  }
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared for regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    n.error = errno;
    return n;
  }
  // The OpenFile owns the descriptor from here on, so the failure paths close it too. Passing a
  // copy keeps it open for the fcntl calls below.
  auto file = std::make_shared<OpenFile>(fd);
  n = nodeFromFd(file, path);
  if (n.error == 0 && !n.dir) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return n;
}

class DiskSource final : public Source {
 public:
  // Trailing slashes go because open() joins with its own: "/srv/www/" becomes "/srv/www". A lone
  // "/" stays.
  explicit DiskSource(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  Node open(const std::string& name) const override {
    return openDisk(name.empty() ? root_ : root_ + "/" + name);
  }

  bool list(const std::string&, const Node& dir, std::vector<dirEntry>& out) const override {
    if (!dir.content.file) return false;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the node
    // keeps its own. Both share one read position, hence the rewind before reading.
    int fd = ::fcntl(dir.content.file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return false;
    }
    ::rewinddir(d);
    const bool ok = readDirEntries(d, out) == 0;
    ::closedir(d);
    return ok;
  }

 private:
  std::string root_;
};

// Holds only a reference, so the tree must outlive the source. Its nodes carry no modification
// time and no open file, just a view of the stored bytes.
class EmbeddedSource final : public Source {
 public:
  explicit EmbeddedSource(const embedded::Tree& tree) : tree_(tree) {}

  Node open(const std::string& name) const override {
    Node n;
    if (name.empty() || tree_.isDir(name)) {
      n.dir = true;
      return n;
    }
    auto data = tree_.file(name);
    if (!data) {
      n.error = ENOENT;
      return n;
    }
    n.content.name = std::string(baseName(name));
    n.content.size = data->size();
    n.content.memory = *data;
    return n;
  }

  bool list(const std::string& name, const Node&, std::vector<dirEntry>& out) const override {
    for (std::string e : tree_.list(name)) {
      // The tree marks folders with a trailing slash: "css/" becomes the entry "css" with its
      // folder flag set.
      bool dir = !e.empty() && e.back() == '/';
      if (dir) e.pop_back();
      out.push_back({std::move(e), dir});
    }
    return true;
  }

 private:
  const embedded::Tree& tree_;
};

// `rel` picks the file, while the request's own path decides the redirects, since the two may
// differ by a prefix. The slash checks need the opened node, so they come after the lookup.
void serveTree(const Request& req, Response& res, const Source& src, std::string_view rel,
               const BeforeServe& before) {
  std::string url = req.path.starts_with('/') ? req.path : "/" + req.path;

  // ".../index.html" is served as its folder.
  if (url.ends_with("/index.html")) {
    // A client resolves this against the request path, so "/docs/index.html" leads to "/docs/".
    // Nothing has been opened yet, so the redirect happens whether or not the file exists.
    localRedirect(req, res, "./");
    return;
  }

  auto name = cleanName(rel);
  if (!name) {
    fileError(res, ENOENT);
    return;
  }
  Node node = src.open(*name);
  if (node.error != 0) {
    fileError(res, node.error);
    return;
  }

  // A folder's address ends with a slash, a file's does not.
  if (node.dir && url.back() != '/') {
    // For "/docs" the Location is "docs/", which resolves to "/docs/"; without the slash, relative
    // links in the page would resolve against the parent.
    localRedirect(req, res, escapePath(baseName(url)) + "/");
    return;
  }
  if (!node.dir && url.back() == '/') {
    std::string base(baseName(url));
    if (base == "/" || base == ".") base = "./";
    // For "/a.txt/" this gives "../a.txt", which resolves to "/a.txt".
    localRedirect(req, res, "../" + escapePath(base));
    return;
  }

  if (node.dir) {
    // Any failure to open the index, not only a missing one, falls through to the listing. The
    // callback runs for an index file but not for a listing.
    Node index = src.open(name->empty() ? std::string("index.html") : *name + "/index.html");
    if (index.error == 0 && !index.dir) {
      if (before) before(index.content, res);
      serveContent(req, res, index.content);
      return;
    }
    serveListing(req, res, knownTime(node.content.modified),
                 [&](std::vector<dirEntry>& out) { return src.list(*name, node, out); });
    return;
  }

  if (before) before(node.content, res);
  serveContent(req, res, node.content);
}

}  // namespace

// ENOTDIR arises when a path goes through a regular file, as in "app.css/x", so it counts as not
// found.
void fileError(Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      serveError(res, 404, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      serveError(res, 403, "403 Forbidden");
      break;
    default:
      serveError(res, 500, "500 Internal Server Error");
  }
}

void serveContent(const Request& req, Response& res, const FileContent& c) {
  res.body.clear();
  res.parts.clear();
  auto modified = knownTime(c.modified);
  if (modified) res.set("Last-Modified", formatHttpDate(*modified));

  // The entity tag is taken from the answer's headers, so it has to be set before this call.
  auto cond =
      evaluateConditionals(req.method, req.headers, modified, fieldValue(res.headers, "ETag"));
  if (cond.outcome == Conditional::preconditionFailed) {
    res.status = 412;
    return;
  }
  if (cond.outcome == Conditional::notModified) {
    writeNotModified(res);
    return;
  }

  std::string ctype;
  // Settled after the conditions, so a 304 or 412 does not cost a read of the file for sniffing.
  if (auto it = res.headers.find("Content-Type"); it != res.headers.end()) {
    ctype = std::string(it->value());
  } else {
    ctype = contentTypeOf(c);
    res.set("Content-Type", ctype);
  }

  RangeRequest rr = parseRange(cond.useRange ? req.header("Range") : std::string_view(), c.size);
  if (rr.error == RangeError::noOverlap && c.size == 0) {
    // An empty file: some clients send a Range with every request; answer 200.
    rr = {};
  } else if (rr.error == RangeError::noOverlap) {
    res.set("Content-Range", "bytes */" + std::to_string(c.size));
    serveError(res, 416, "invalid range: failed to overlap");
    return;
  } else if (rr.error == RangeError::invalid) {
    serveError(res, 416, "invalid range");
    return;
  }

  // The callback refers to `c` and must not outlive this call; the parts it makes hold their own
  // share of the file.
  writeRanges(
      res, std::move(rr.ranges), c.size, ctype,
      [&c](std::uint64_t offset, std::uint64_t length) { return contentPart(c, offset, length); });
}

void serveEmbedded(const Request& req, Response& res, const embedded::Tree& tree,
                   std::string_view rel) {
  serveTree(req, res, EmbeddedSource(tree), rel, {});
}

void serveFolder(const Request& req, Response& res, const std::string& root, std::string_view rel,
                 const BeforeServe& before) {
  serveTree(req, res, DiskSource(root), rel, before);
}

void serveFilePath(const Request& req, Response& res, const std::string& path,
                   const BeforeServe& before) {
  Node node = openDisk(path);
  // A folder has no listing here and is answered as 404.
  if (node.error == 0 && node.dir) node.error = ENOENT;
  if (node.error != 0) {
    fileError(res, node.error);
    return;
  }
  if (before) before(node.content, res);
  serveContent(req, res, node.content);
}

void serveOpenFile(const Request& req, Response& res, std::shared_ptr<const OpenFile> file,
                   std::string_view name, const BeforeServe& before) {
  // A null file becomes EBADF, which fileError turns into a 500.
  Node node = file ? nodeFromFd(std::move(file), name) : Node{EBADF, false, {}};
  if (node.error == 0 && node.dir) node.error = ENOENT;
  if (node.error != 0) {
    fileError(res, node.error);
    return;
  }
  if (before) before(node.content, res);
  serveContent(req, res, node.content);
}

}  // namespace quorvel::net
