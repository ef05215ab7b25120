#pragma once
// A chain of directories held by descriptors from a root down: the one walk
// that never follows a link below its root and climbs back only to the
// directories it met on the way down.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kov_core/error.hpp"
#include "kov_core/fd.hpp"
#include "util/io.hpp"

namespace kov_core::util {

// Open directories from a root down, each opened from the one above without
// following a link. Only the deepest `window` levels hold a descriptor, fewer
// once the descriptors have run out; going up to one that gave its own up
// opens it again through ".." from the level below, which must reach the
// same directory (device, inode) met on the way down. Any depth thus costs a
// few descriptors and each step one call. Move-only.
//
// Level 0 is the root. A chain that was never reset, or was closed, is empty:
// fd() is then -1 (refused by every call that takes it), depth(), device()
// and inode() are 0, and down() and up() fail with Io. up() at the root fails
// with Io too.
class DirectoryChain {
 public:
  static constexpr std::size_t MAX_OPEN = 32;
  // Frees descriptors elsewhere when the process has run out: true when it
  // freed some, false when it had none to give; its failure ends the open
  // that asked, as it is.
  using Relief = std::function<Result<bool>()>;

  // `access`: O_RDONLY for directories to be listed, O_PATH for those only
  // walked through (search permission is then enough). `window` is at least 1.
  explicit DirectoryChain(int access = O_RDONLY, std::size_t window = MAX_OPEN) noexcept
      : access_(access), window_(window < 1 ? 1 : window) {}
  // Asked when the chain has no descriptor of its own left to give.
  void set_relief(Relief relief) { relief_ = std::move(relief); }

  // Starts again at `root`, an open directory.
  Result<void> reset(Fd root);
  // Closes every level; the window learnt so far is kept.
  void close() noexcept;
  // Runs `call`, an open that returns a descriptor or -1 with errno. When the
  // process is out of descriptors (EMFILE, ENFILE), the shallower half of the
  // levels that hold one give it up for good (never the deepest), or else the
  // relief frees some, and the call is tried again, until it works or nothing
  // is left to give. As call_relieved: the descriptor, or -1 with errno set.
  template <class Call>
  Result<int> with_relief(Call&& call) {
    return call_relieved(call, [this]() -> Result<bool> {
      if (relieve()) return true;
      if (!relief_) return false;
      return relief_();
    });
  }
  // The directory `name` of the deepest level becomes the deepest, opened
  // without following a link. False, with errno set and the chain unchanged,
  // when the open fails. InvalidInput: a name holding NUL ("path contains
  // NUL"), or one that is not a single name: empty, ".", ".." or holding "/"
  // ("not a single path component").
  Result<bool> try_down(std::string_view name);
  // As try_down, with a failed open as Io with its errno.
  Result<void> down(std::string_view name);
  // The level above the deepest becomes the deepest. False, with the chain
  // unchanged: ".." did not lead to the directory met on the way down (it was
  // moved meanwhile).
  Result<bool> up();
  // Moves the deepest level to the directory that `names` lead to from the
  // root, keeping the levels the chain shares with that path: up out of the
  // rest, then down. `accept(level)`, asked after each level opened on the
  // way down, may refuse the directory found. False, the chain left where it
  // stopped: a climb met another directory (as up) or `accept` refused.
  template <class Accept>
  Result<bool> move_to(std::span<const std::string_view> names, Accept&& accept) {
    std::size_t shared = 0;
    while (shared < names.size() && shared < depth() && name(shared + 1) == names[shared]) ++shared;
    while (depth() > shared) {
      auto climbed = up();
      if (!climbed || !*climbed) return climbed;
    }
    for (std::size_t i = shared; i < names.size(); ++i) {
      KOV_TRY(down(names[i]));
      if (!accept(depth())) return false;
    }
    return true;
  }

  [[nodiscard]] bool empty() const noexcept { return levels_.empty(); }
  [[nodiscard]] int fd() const noexcept { return empty() ? -1 : levels_.back().fd.get(); }
  // Levels below the root, and the name of level 1..depth() (empty for any
  // other).
  [[nodiscard]] std::size_t depth() const noexcept { return empty() ? 0 : levels_.size() - 1; }
  [[nodiscard]] std::string_view name(std::size_t level) const noexcept {
    return level >= 1 && level < levels_.size() ? std::string_view(levels_[level].name)
                                                : std::string_view();
  }
  // Of the deepest level.
  [[nodiscard]] dev_t device() const noexcept { return empty() ? 0 : levels_.back().device; }
  [[nodiscard]] ino_t inode() const noexcept { return empty() ? 0 : levels_.back().inode; }

 private:
  struct Level {
    Fd fd;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
  };
  Result<void> push(Fd fd, std::string name);
  bool relieve() noexcept;

  int access_;
  std::size_t window_;  // how many levels may hold one
  Relief relief_;
  std::vector<Level> levels_;
  std::size_t first_open_ = 0;  // levels from here on hold their descriptor
};

}  // namespace kov_core::util
