#include <algorithm>
#include <cctype>
#include <numeric>

#include <boost/json/stream_parser.hpp>

#include "config/config.hpp"

namespace tavro::config {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Edits (insert, delete, replace, swap of neighbours) from `a` to `b`.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  std::iota(d[0].begin(), d[0].end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string_view lastPart(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

std::string_view parentOf(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

class Finder {
 public:
  explicit Finder(std::vector<UnknownMember>& found) : known_(KnownMembers()), found_(found) {
    for (std::string& name : known_) {
      name = lower(name);
    }
  }

  // `path` is the known path of `object` in lower case ("" for the top),
  // `shown` its path as the file spells it.
  void walk(const boost::json::object& object, const std::string& path, const std::string& shown) {
    for (const auto& member : object) {
      const std::string key(member.key());
      const std::string known = (path.empty() ? "" : path + ".") + lower(key);
      const std::string spelled = (shown.empty() ? "" : shown + ".") + key;
      if (std::ranges::find(known_, known) == known_.end()) {
        found_.push_back({spelled, nearest(path, shown, lower(key))});
        continue;
      }
      if (member.value().is_object()) {
        walk(member.value().get_object(), known, spelled);
      }
    }
  }

 private:
  // The same name under another parent (a setting put into the wrong
  // object), else the closest name among the parent's members, near enough
  // to be a slip of the keyboard.
  std::string nearest(const std::string& parent, const std::string& shown,
                      const std::string& key) const {
    for (const std::string& name : known_) {
      if (lastPart(name) == key) {
        return name;
      }
    }
    std::string best;
    std::size_t bestDistance = std::max<std::size_t>(2, key.size() / 3) + 1;
    for (const std::string& name : known_) {
      if (parentOf(name) != parent) {
        continue;
      }
      if (const std::size_t d = distance(key, lastPart(name)); d < bestDistance) {
        bestDistance = d;
        best = (shown.empty() ? "" : shown + ".") + std::string(lastPart(name));
      }
    }
    return best;
  }

  std::vector<std::string> known_;
  std::vector<UnknownMember>& found_;
};

}  // namespace

std::vector<UnknownMember> FindUnknownMembers(std::string_view text) {
  std::vector<UnknownMember> found;
  boost::json::stream_parser parser;
  boost::system::error_code error;
  parser.write_some(text.data(), text.size(), error);
  if (!error && !parser.done()) {
    parser.finish(error);
  }
  if (error || !parser.done()) {
    return found;
  }
  const boost::json::value value = parser.release();
  if (value.is_object()) {
    Finder(found).walk(value.get_object(), "", "");
  }
  return found;
}

}  // namespace tavro::config
