/*
 * Test helpers for files and folders: whole-file raw reads and writes, making nested folders,
 * sorted folder listings, and tree snapshots. A snapshot maps each path to its bytes; a folder
 * maps, with a trailing slash, to "". Two snapshots are compared by TreeDifference, which reports
 * the first path that differs.
 */
#include "FileText.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

std::string ReadText(const std::string& path) {
  // Plain reads, not a stream: the stream library throws when a read fails, and a file under
  // /proc of a thread that has just ended fails its read (ESRCH) after it opened fine.
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    // A read cut short by a signal is retried; 0 ends the file, and any other error keeps what was
    // read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void WriteText(const std::string& path, const std::string& text) {
  // Binary, so bytes pass unchanged; an existing file is cut to the new text, and a failed open is
  // silent.
  std::ofstream(path, std::ios::binary) << text;
}

bool MakeFolders(const std::string& path) {
  // Creates every prefix ending before a '/', then the whole path, ignoring mkdir errors; the
  // search starts at 1 so a leading '/' gives no empty prefix. "a/b/c" makes "a", "a/b" and
  // "a/b/c"; "/x/y" makes "/x" and "/x/y".
  for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty()) mkdir(part.c_str(), 0755);
    if (at == std::string::npos) break;
  }
  struct stat st;
  // Only the final check decides the result, so a folder that already existed counts as success.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // Sorted so the order does not depend on readdir.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void sSnapshot(const std::string& root, const std::string& below, TreeSnapshot& out) {
  for (const std::string& name : FolderNames(below.empty() ? root : root + "/" + below)) {
    std::string relative = below.empty() ? name : below + "/" + name;
    std::string full = root + "/" + relative;
    struct stat st;
    // lstat: a symbolic link is never descended into, even when it points to a folder; it is
    // stored as a file with what ReadText reads through it.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders get their own key, so an empty folder still shows in a comparison.
      out[relative + "/"] = "";
      sSnapshot(root, relative, out);
    } else {
      out[relative] = ReadText(full);
    }
  }
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string& folder) {
  TreeSnapshot snapshot;
  sSnapshot(folder, "", snapshot);
  return snapshot;
}

std::string TreeDifference(const TreeSnapshot& before, const TreeSnapshot& after) {
  // The map is ordered, so "first" means the first path in sorted order; removed and changed paths
  // are reported before added ones.
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    if (it == after.end()) return "removed: " + path;
    if (it->second == bytes) continue;
    // Short texts (settings) are shown whole.
    if (bytes.size() < 1024 && it->second.size() < 1024)
      return "changed: " + path + "\n--- before\n" + bytes + "--- after\n" + it->second;
    return "changed: " + path;
  }
  for (const auto& entry : after)
    if (before.find(entry.first) == before.end()) return "added: " + entry.first;
  return "";
}
