// Expected values from peer tools' test suites, read in place from the
// shared data folder (TESSELMARK_SHARED, else <repo>/../shared): the cases
// of one metric in metrics_cases.json. The file is plain JSON; the reader
// below takes exactly what it uses (objects, arrays, strings, numbers,
// true, false, null) and fails the test on anything else.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tesselmark::testing {

struct Json {
  enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool flag = false;
  double number = 0.0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json* get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : s_(std::move(text)) {}

  std::optional<Json> read() {
    Json v;
    if (!value(v)) return std::nullopt;
    blanks();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void blanks() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
      ++i_;
  }
  bool take(char c) {
    blanks();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool word(const char* w, Json& v, Json::Kind kind, bool flag) {
    const std::string_view sv(w);
    if (s_.compare(i_, sv.size(), sv) != 0) return false;
    i_ += sv.size();
    v.kind = kind;
    v.flag = flag;
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          // Only the ASCII range appears in the data.
          if (i_ + 4 > s_.size()) return false;
          c = static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16));
          i_ += 4;
        } else {
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
      }
      out += c;
    }
    return take('"');
  }
  bool value(Json& v) {
    blanks();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.kind = Json::OBJECT;
      if (take('}')) return true;
      do {
        std::string key;
        if (!string(key) || !take(':') || !value(v.fields[key])) return false;
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++i_;
      v.kind = Json::ARRAY;
      if (take(']')) return true;
      do {
        v.items.emplace_back();
        if (!value(v.items.back())) return false;
      } while (take(','));
      return take(']');
    }
    if (c == '"') {
      v.kind = Json::STRING;
      return string(v.text);
    }
    if (c == 't') return word("true", v, Json::BOOL, true);
    if (c == 'f') return word("false", v, Json::BOOL, false);
    if (c == 'n') return word("null", v, Json::NUL, false);
    std::size_t used = 0;
    try {
      v.number = std::stod(s_.substr(i_, 64), &used);
    } catch (...) {
      return false;
    }
    v.kind = Json::NUMBER;
    i_ += used;
    return used > 0;
  }

  std::string s_;
  std::size_t i_ = 0;
};

// The shared data folder's peer suites, or empty when it is absent.
inline std::filesystem::path peer_suites() {
  const char* env = std::getenv("TESSELMARK_SHARED");
  const std::filesystem::path shared =
      env ? std::filesystem::path(env)
          : std::filesystem::path(TESSELMARK_SOURCE_DIR) / ".." / "shared";
  const auto dir = shared / "data" / "peer_suites";
  return std::filesystem::exists(dir / "metrics_cases.json")
             ? dir
             : std::filesystem::path();
}

// The cases of `metric` in metrics_cases.json (the test fails when the
// file is there but unreadable).
inline std::vector<Json> metric_cases(const std::filesystem::path& dir,
                                      const std::string& metric) {
  std::ifstream in(dir / "metrics_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  std::optional<Json> all = JsonReader(text.str()).read();
  EXPECT_TRUE(all && all->kind == Json::ARRAY) << "metrics_cases.json";
  std::vector<Json> out;
  if (!all) return out;
  for (Json& c : all->items) {
    const Json* m = c.get("metric");
    if (m != nullptr && m->text == metric) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tesselmark::testing
