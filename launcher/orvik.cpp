// The family launcher: `orvik <module> args…` runs `orvik-<module>` with the
// remaining arguments, found beside this launcher or on PATH. `orvik` alone
// lists the modules it can find; `orvik --version` prints its version.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Resolves the running executable through /proc/self/exe and returns its directory. An unreadable
// link or a path without a slash gives an empty string, which search_dirs then skips. readlink
// adds no terminator, so the string is built from the returned length n.
std::string launcher_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

// The launcher's own directory comes first, so an orvik-<module> beside it wins over one with the
// same name on PATH. PATH is split on ':' and empty entries are dropped: "/a::/b:" yields /a and
// /b.
std::vector<std::string> search_dirs() {
  std::vector<std::string> dirs;
  if (auto own = launcher_dir(); !own.empty()) dirs.push_back(own);
  if (const char* path = std::getenv("PATH")) {
    std::string p(path);
    std::size_t start = 0;
    while (start <= p.size()) {
      const auto end = p.find(':', start);
      std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty()) dirs.push_back(dir);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return dirs;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  // Both a regular file and execute permission for this process are required, so a directory with
  // its x bit set never counts as a module.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A module name is a plain word: no slash, nothing that could walk the path.
bool plain_name(const std::string& name) {
  // A leading '-' is refused so that an option such as --foo is never taken as a module name.
  if (name.empty() || name.front() == '-') return false;
  for (const unsigned char c : name)
    if (!(std::isalnum(c) != 0 || c == '-' || c == '_')) return false;
  return true;
}

int list_modules() {
  std::set<std::string> found;
  for (const auto& dir : search_dirs()) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // The name must be longer than the 6-byte prefix, so a bare "orvik-" is ignored. The set
      // drops a module found in several directories and sorts the listing.
      if (name.size() > 6 && name.starts_with("orvik-") && executable_file(dir + "/" + name))
        found.insert(name.substr(6));
    }
    ::closedir(d);
  }
  std::printf("usage: orvik <module> [args…]\n");
  if (found.empty()) {
    std::printf("no modules found (looked for orvik-<module> beside this launcher and on PATH)\n");
  } else {
    std::printf("modules:\n");
    for (const auto& m : found) std::printf("  %s\n", m.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // No argument, or a help word, prints the listing and exits 0.
  if (argc < 2) return list_modules();
  const std::string module = argv[1];
  if (module == "-h" || module == "--help" || module == "help") return list_modules();
  if (module == "--version") {
    std::printf("orvik %s\n", ORVIK_VERSION);
    // The exit status reports whether the version text actually reached stdout.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (plain_name(module)) {
    for (const auto& dir : search_dirs()) {
      const std::string candidate = dir + "/orvik-" + module;
      if (!executable_file(candidate)) continue;
      std::vector<char*> child;
      // The child's argv[0] is the full candidate path, followed by the launcher's arguments after
      // the module name. The closing nullptr is the terminator that execv needs.
      child.push_back(const_cast<char*>(candidate.c_str()));
      for (int i = 2; i < argc; ++i) child.push_back(argv[i]);
      child.push_back(nullptr);
      ::execv(candidate.c_str(), child.data());
      // execv returns only on failure. The first executable candidate that fails ends the search,
      // and later directories are not tried.
      std::fprintf(stderr, "orvik: cannot run %s: %s\n", candidate.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // Reached when the name is not plain or no directory holds an executable orvik-<module>. Exit 2
  // keeps this apart from the exec failure's 1.
  std::fprintf(stderr,
               "orvik: unknown module '%s' (no orvik-%s beside this launcher or on PATH). Run "
               "`orvik` to list the modules.\n",
               module.c_str(), module.c_str());
  return 2;
}
