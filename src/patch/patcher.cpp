#include "patch/patcher.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace hx::patch {

namespace {

std::string addr_text(std::uint32_t addr) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(addr));
  return buf;
}

std::string word_text(const Word& w) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", w[0], w[1], w[2], w[3]);
  return buf;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" is optional, as in any hexadecimal reading; the value must fit an EE address.
std::optional<std::uint32_t> parse_addr(const std::string& s) {
  std::string_view v = s;
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
  if (v.empty() || v.size() > 8) return std::nullopt;
  std::uint32_t a = 0;
  for (char c : v) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    a = (a << 4) | static_cast<std::uint32_t>(d);
  }
  return a;
}

std::optional<Word> parse_word(const std::string& s) {
  if (s.size() != 8) return std::nullopt;
  Word w{};
  for (std::size_t i = 0; i < 4; ++i) {
    int hi = hex_digit(s[2 * i]);
    int lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    w[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return w;
}

std::string restore_message(const std::vector<std::pair<std::uint32_t, std::string>>& failures) {
  std::string msg = "could not restore ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) msg += ", ";
    msg += addr_text(failures[i].first);
  }
  return msg;
}

}  // namespace

std::string originals_to_json(const Originals& originals) {
  // nlohmann's object keeps its keys sorted; fixed-width keys sort in address order too.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [addr, word] : originals) j[addr_text(addr)] = word_text(word);
  return j.dump(2) + "\n";
}

Originals originals_from_json(const std::string& text) {
  Originals out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  // One damaged entry costs only that site: dropping the whole file would let the next save
  // overwrite every other engine word it still holds, the very loss the file guards against.
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) continue;
    auto addr = parse_addr(key);
    auto word = parse_word(value.get<std::string>());
    if (addr && word) out[*addr] = *word;
  }
  return out;
}

RestoreIncomplete::RestoreIncomplete(std::vector<std::pair<std::uint32_t, std::string>> f)
    : std::runtime_error(restore_message(f)), failures(std::move(f)) {
  for (const auto& [addr, _] : failures) addrs.push_back(addr);
}

CodePatcher::CodePatcher(PathSource orig_file, std::vector<std::uint32_t> nop_addrs,
                         CodePatches code_patches, MemorySource mem, Word nop, Word sentinel)
    : orig_file_(std::move(orig_file)),
      nop_addrs_(std::move(nop_addrs)),
      code_patches_(std::move(code_patches)),
      mem_(std::move(mem)),
      nop_(nop),
      sentinel_(sentinel) {
  originals_ = load_originals();
}

hx::Memory& CodePatcher::mem() const {
  if (auto* p = std::get_if<hx::Memory*>(&mem_)) {
    if (*p == nullptr) throw std::logic_error("code patcher has no memory");
    return **p;
  }
  return std::get<std::function<hx::Memory&()>>(mem_)();
}

std::filesystem::path CodePatcher::orig_file() const {
  if (auto* p = std::get_if<std::filesystem::path>(&orig_file_)) return *p;
  return std::get<std::function<std::filesystem::path()>>(orig_file_)();
}

std::vector<std::uint32_t> CodePatcher::sites() const {
  std::vector<std::uint32_t> out(nop_addrs_);
  for (const auto& [addr, _] : code_patches_) out.push_back(addr);
  return out;
}

Originals CodePatcher::load_originals() const {
  try {
    std::ifstream in(orig_file(), std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return {};
    return originals_from_json(ss.str());
  } catch (...) {
    return {};
  }
}

void CodePatcher::save_originals() const {
  std::filesystem::path path;
  try {
    path = orig_file();
    hx::fs::atomic_write(path, originals_to_json(originals_));
  } catch (...) {
    // atomic_write already removes its temporary file; this covers a failure before or
    // around it. Only a regular file is ours to delete.
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::path tmp = path;
      tmp += ".tmp";
      if (std::filesystem::is_regular_file(tmp, ec)) std::filesystem::remove(tmp, ec);
    }
  }
}

bool CodePatcher::is_our_patch(std::uint32_t addr, const Word& word) const {
  if (word == nop_ || word == sentinel_) return true;
  for (const auto& [a, w] : code_patches_) {
    if (a == addr && w == word) return true;
  }
  return false;
}

bool CodePatcher::remember_original(std::uint32_t addr) {
  if (originals_.contains(addr)) return true;
  auto bytes = mem().read_bytes(addr, 4);
  if (bytes.size() != 4) throw std::runtime_error("short read at " + addr_text(addr));
  Word word{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (is_our_patch(addr, word)) return false;
  originals_[addr] = word;
  save_originals();
  return true;
}

CodePatcher::RestoreStatus CodePatcher::code_restore_status() const {
  RestoreStatus st;
  for (auto addr : sites())
    (originals_.contains(addr) ? st.restorable : st.missing).push_back(addr);
  return st;
}

CodePatcher::RestoreStatus CodePatcher::restore_status_in_game() const {
  auto st = code_restore_status();
  if (st.missing.empty()) return st;
  std::vector<std::array<std::uint8_t, 4>> words;
  try {
    words = mem().read_words(st.missing);
  } catch (const std::exception&) {
    return st;  // unread sites stay unknown
  }
  std::vector<std::uint32_t> ours;
  for (std::size_t i = 0; i < st.missing.size() && i < words.size(); ++i) {
    if (is_our_patch(st.missing[i], words[i])) ours.push_back(st.missing[i]);
  }
  st.missing = std::move(ours);
  return st;
}

void CodePatcher::apply(bool on) {
  wants_applied_ = on;
  if (nop_addrs_.empty() && code_patches_.empty()) return;
  hx::Memory& m = mem();
  if (on) {
    // A site that already holds our word (a run that died patched) is simply patched again.
    for (auto addr : sites()) remember_original(addr);
    for (auto addr : nop_addrs_) m.write_bytes(addr, sentinel_);
    for (auto addr : nop_addrs_) m.write_bytes(addr, nop_);
    for (const auto& [addr, _] : code_patches_) m.write_bytes(addr, sentinel_);
    // The maps list a cave's words before the jump into it, so the jump goes in last.
    for (const auto& [addr, word] : code_patches_) m.write_bytes(addr, word);
    return;
  }
  restore_changed_sites(m);
}

std::vector<std::pair<std::size_t, std::uint32_t>> CodePatcher::restore_order() const {
  std::vector<std::pair<std::size_t, std::uint32_t>> order;
  for (std::size_t i = 0; i < nop_addrs_.size(); ++i) order.emplace_back(i, nop_addrs_[i]);
  // Code patches come out in the reverse of the order they went in: the game keeps running
  // between two writes, and a jump into a cave that is already emptied would run off into
  // whatever follows the cave.
  for (std::size_t j = code_patches_.size(); j-- > 0;) {
    order.emplace_back(nop_addrs_.size() + j, code_patches_[j].first);
  }
  std::erase_if(order, [this](const auto& site) { return !originals_.contains(site.second); });
  return order;
}

void CodePatcher::restore_changed_sites(hx::Memory& m) {
  const auto order = restore_order();
  if (order.empty()) return;
  std::vector<std::uint32_t> addrs;
  for (const auto& [_, addr] : order) addrs.push_back(addr);
  // The game runs this code while we write: a site that already holds the engine's word is
  // left alone, since the sentinel written over a live instruction would drop it for a frame.
  std::vector<Word> live;
  try {
    live = m.read_words(addrs);
    if (live.size() != addrs.size()) throw std::runtime_error("short read");
  } catch (const std::exception& e) {
    // Nothing is known about RAM, so nothing is written: every site is reported.
    std::vector<std::pair<std::uint32_t, std::string>> failures;
    for (auto addr : sites()) {
      if (originals_.contains(addr)) failures.emplace_back(addr, e.what());
    }
    throw RestoreIncomplete(std::move(failures));
  }
  // (site index, address, error): failures are reported in site order.
  std::vector<std::tuple<std::size_t, std::uint32_t, std::string>> failed;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto [index, addr] = order[k];
    const Word& engine = originals_.at(addr);
    if (live[k] == engine) continue;
    try {
      m.write_bytes(addr, sentinel_);
      m.write_bytes(addr, engine);
    } catch (const std::exception& e) {
      failed.emplace_back(index, addr, e.what());
    }
  }
  if (failed.empty()) return;
  std::sort(failed.begin(), failed.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<std::pair<std::uint32_t, std::string>> failures;
  for (auto& [_, addr, error] : failed) failures.emplace_back(addr, std::move(error));
  throw RestoreIncomplete(std::move(failures));
}

bool CodePatcher::ensure_applied(int every) {
  if (!wants_applied_) return false;
  if (nop_addrs_.empty() && code_patches_.empty()) return false;
  ++checks_;
  if (every > 1 && checks_ % static_cast<std::uint64_t>(every) != 0) return false;
  try {
    std::uint32_t addr;
    Word wanted;
    if (!nop_addrs_.empty()) {
      addr = nop_addrs_.front();
      wanted = nop_;
    } else {
      addr = code_patches_.front().first;
      wanted = code_patches_.front().second;
    }
    Word bytes;
    mem().read_into(addr, bytes);
    if (bytes == wanted) return false;
    apply(true);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace hx::patch
