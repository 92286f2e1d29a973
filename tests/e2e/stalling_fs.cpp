// stalling_fs MOUNTPOINT PROGRAM - mounts a read-only file system (allow_other, in the
// foreground) holding one file, "program": the bytes of PROGRAM followed by zeros. Reads near
// the start are answered, so that the program runs; a read that reaches into the file's last
// part, where an appended signature would be, is never answered. It waits until the file
// system is torn down: kill this process (which aborts the connection and fails every waiting
// read), then detach the mount.
#define FUSE_USE_VERSION 34

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr fuse_ino_t kProgramInode = 2;
constexpr char kProgramName[] = "program";
// Far more zeros than the kernel reads ahead while it loads and runs the program, so that
// running it never touches the part whose reads stall.
constexpr off_t kPadding = 8 << 20;
constexpr off_t kStallingPart = 4 << 20;
constexpr double kCacheSeconds = 3600;

std::string program;

off_t fileSize() { return static_cast<off_t>(program.size()) + kPadding; }

struct stat attributesOf(fuse_ino_t inode) {
  struct stat attributes {};
  attributes.st_ino = inode;
  if (inode == FUSE_ROOT_ID) {
    attributes.st_mode = S_IFDIR | 0755;
    attributes.st_nlink = 2;
  } else {
    attributes.st_mode = S_IFREG | 0755;
    attributes.st_nlink = 1;
    attributes.st_size = fileSize();
  }
  return attributes;
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kProgramName) != 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = kProgramInode;
  entry.attr = attributesOf(kProgramInode);
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
  fuse_reply_entry(request, &entry);
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* /*file*/) {
  if (inode != FUSE_ROOT_ID && inode != kProgramInode) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  const struct stat attributes = attributesOf(inode);
  fuse_reply_attr(request, &attributes, kCacheSeconds);
}

void open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != kProgramInode) {
    fuse_reply_err(request, EISDIR);
  } else if ((file->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(request, EACCES);
  } else {
    file->keep_cache = 1;
    fuse_reply_open(request, file);
  }
}

void read(fuse_req_t request, fuse_ino_t /*inode*/, size_t size, off_t offset,
          fuse_file_info* /*file*/) {
  const off_t end = std::min(fileSize(), offset + static_cast<off_t>(size));
  if (end > fileSize() - kStallingPart) return;  // never answered
  std::vector<char> bytes(static_cast<std::size_t>(std::max<off_t>(end - offset, 0)), '\0');
  const auto programSize = static_cast<off_t>(program.size());
  if (offset < programSize) {
    std::copy(program.begin() + offset, program.begin() + std::min(end, programSize),
              bytes.begin());
  }
  fuse_reply_buf(request, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stalling_fs MOUNTPOINT PROGRAM\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  program.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "stalling_fs: cannot read %s\n", argv[2]);
    return 1;
  }

  fuse_lowlevel_ops operations{};
  operations.lookup = lookup;
  operations.getattr = getattr;
  operations.open = open;
  operations.read = read;
  // The helper runs as root and the program as another user: both must reach the file.
  char* options[] = {argv[0], const_cast<char*>("-o"),
                     const_cast<char*>("allow_other,ro,fsname=stalling_fs")};
  fuse_args arguments = FUSE_ARGS_INIT(3, options);
  fuse_session* session = fuse_session_new(&arguments, &operations, sizeof operations, nullptr);
  if (session == nullptr) return 1;
  if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[1]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  const int status = fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  return status == 0 ? 0 : 1;
}
