// The idle footprint of a program as the physical memory its processes hold: the union of the
// resident pages (page frame numbers from /proc/PID/pagemap) over the given processes, each
// page counted once however many of them map it. Unlike PSS, other running copies of the same
// libraries cannot lower it. Needs the right to read page frame numbers (root); without it the
// kernel reports them as 0 and the tool refuses.
//
//   resident-pages PID...
//
// Output, one "name value unit" line each: the union, then each process's own resident pages,
// then every mapping (by file name, or [anon], [heap], ...), those that hold the most of the
// union first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kFrameMask = (std::uint64_t{1} << 55) - 1;

double mib(std::size_t pages, std::size_t page_size) {
  return static_cast<double>(pages) * static_cast<double>(page_size) / (1024.0 * 1024.0);
}

std::string comm_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: resident-pages PID...\n");
    return 2;
  }
  const auto page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  frames.reserve(1 << 18);
  std::map<std::string, std::size_t> by_mapping;
  std::vector<std::pair<std::string, std::size_t>> per_process;
  bool saw_frame = false;
  std::vector<std::uint64_t> entries(4096);

  for (int a = 1; a < argc; ++a) {
    const std::string pid = argv[a];
    std::ifstream maps("/proc/" + pid + "/maps");
    const int pagemap = ::open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || pagemap < 0) {
      std::fprintf(stderr, "resident-pages: cannot read process %s\n", pid.c_str());
      if (pagemap >= 0) ::close(pagemap);
      continue;
    }
    std::size_t own = 0;
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anon]";
      const auto dash = range.find('-');
      const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
      const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
      if (name == "[vsyscall]") continue;  // not readable through pagemap
      for (std::uint64_t page = start / page_size; page < end / page_size;) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(entries.size(), end / page_size - page));
        const ssize_t got = ::pread(pagemap, entries.data(), want * sizeof(std::uint64_t),
                                    static_cast<off_t>(page * sizeof(std::uint64_t)));
        if (got <= 0) break;
        const auto n = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
        for (std::size_t k = 0; k < n; ++k) {
          if ((entries[k] & kPresent) == 0) continue;
          const std::uint64_t frame = entries[k] & kFrameMask;
          if (frame != 0) saw_frame = true;
          ++own;
          if (frames.insert(frame).second) ++by_mapping[name];
        }
        page += n;
      }
    }
    ::close(pagemap);
    per_process.emplace_back(pid + "_" + comm_of(pid), own);
  }
  if (!saw_frame) {
    std::fprintf(stderr, "resident-pages: page frame numbers are hidden (run as root)\n");
    return 1;
  }
  std::printf("resident_union %.1f MiB\n", mib(frames.size(), page_size));
  for (const auto& [name, pages] : per_process) {
    std::printf("process_%s %.1f MiB\n", name.c_str(), mib(pages, page_size));
  }
  std::vector<std::pair<std::size_t, std::string>> largest;
  for (const auto& [name, pages] : by_mapping) largest.emplace_back(pages, name);
  std::sort(largest.rbegin(), largest.rend());
  for (std::size_t k = 0; k < largest.size(); ++k) {
    std::string name = largest[k].second;
    std::replace(name.begin(), name.end(), ' ', '_');
    std::printf("mapping %s %.1f MiB\n", name.c_str(), mib(largest[k].first, page_size));
  }
  return 0;
}
