/*
 * Replays a log by brute force to get reference answers, and makes random logs to replay. parse
 * turns text into operations; answers feeds those of type 1 to a state, which sums weights per
 * position, and prints one line for each other operation from the state at that point. randomlog
 * keeps a state of its own to aim query values near F, and text spells a log in tokens that parse
 * can read. Totals are uint64_t so that overflow wraps modulo 2^64, and they are read as signed
 * where they are compared.
 */
#include "model.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace model {

namespace {
constexpr int64_t LOW = -(int64_t{1} << 27), HIGH = int64_t{1} << 27;
constexpr int32_t TOP = 1 << 24;

// Subtracts unsigned, so a difference past 63 bits wraps. A difference of exactly 2^63 stays
// INT64_MIN, which then compares as smaller than any other.
int64_t absdiff(int64_t a, int64_t b) {
  const uint64_t d = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
  return static_cast<int64_t>(static_cast<int64_t>(d) < 0 ? 0 - d : d);
}
}  // namespace

int64_t uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  // The full 64-bit range wraps span to 0, where r is taken as it is instead of dividing by zero.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
  const uint64_t r = rng();
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + (span == 0 ? r : r % span));
}

uint64_t state::F(int64_t x) const {
  uint64_t f = 0;
  for (size_t i = 0; i < pos.size(); ++i) f += w[i] * static_cast<uint64_t>(pos[i] > x ? pos[i] - x : x - pos[i]);
  return f;
}

void state::add(int32_t p, int32_t weight) {
  const auto it = std::lower_bound(pos.begin(), pos.end(), p);
  // The index is taken before pos.insert, which may invalidate the iterator; pos and w must grow
  // at the same index to stay parallel.
  const auto i = static_cast<size_t>(it - pos.begin());
  if (it == pos.end() || *it != p) {
    pos.insert(it, p);
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(i), 0);
  }
  w[i] += static_cast<uint64_t>(int64_t{weight});
}

std::optional<std::vector<ct::op>> parse(const std::string& input) {
  std::vector<std::string> tokens;
  std::string t;
  // The added space ends the last token, which would otherwise never be pushed.
  for (char c : input + " ") {
    if (std::string_view(" \t\n\r\v\f").find(c) == std::string_view::npos) {
      t += c;
    } else if (!t.empty()) {
      tokens.push_back(t);
      t.clear();
    }
  }
  // The value of tokens[i] when it is an integer within [lo, hi].
  auto value = [&](size_t i, int64_t lo, int64_t hi) -> std::optional<int64_t> {
    const std::string& s = tokens[i];
    const size_t digits = s[0] == '+' || s[0] == '-';
    if (s.size() == digits || s.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
    int64_t x = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over. Digits beyond int64_t
    // come back as an error and reject the log.
    const char* from = s.data() + (s[0] == '+');
    if (std::from_chars(from, s.data() + s.size(), x).ec != std::errc()) return std::nullopt;
    if (x < lo || x > hi) return std::nullopt;
    return x;
  };
  std::vector<ct::op> log;
  for (size_t i = 0; i < tokens.size();) {
    ct::op o;
    const auto kind = value(i++, INT32_MIN, INT32_MAX);
    if (!kind) return std::nullopt;
    o.type = static_cast<int32_t>(*kind);
    if (o.type == 1) {
      // A log may end inside its last operation: the fields not reached keep the values of a
      // default op.
      if (i < tokens.size()) {
        const auto p = value(i++, 0, TOP);
        if (!p) return std::nullopt;
        o.pos = static_cast<int32_t>(*p);
      }
      if (i < tokens.size()) {
        const auto w = value(i++, INT32_MIN, INT32_MAX);
        if (!w) return std::nullopt;
        o.w = static_cast<int32_t>(*w);
      }
    } else if (i < tokens.size()) {
      const auto v = value(i++, INT64_MIN, INT64_MAX);
      if (!v) return std::nullopt;
      o.v = *v;
    }
    log.push_back(o);
  }
  return log;
}

std::string answers(const std::vector<ct::op>& log) {
  // Keys: the distinct positions, then consecutive fillers up to K.
  std::vector<int32_t> keys;
  // Keys come from the whole log, so adds after a query still shape the descent that answers it.
  for (const ct::op& o : log)
    if (o.type == 1) keys.push_back(o.pos);
  if (keys.empty()) keys.push_back(0);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const size_t K = std::max<size_t>(size_t{1} << 17, std::bit_ceil(keys.size()));
  while (keys.size() < K) keys.push_back(keys.back() + 1);

  state s;
  auto F = [&](int64_t x) { return static_cast<int64_t>(s.F(x)); };
  std::string out;
  for (const ct::op& o : log) {
    if (o.type == 1) {
      s.add(o.pos, o.w);
      continue;
    }
    const int64_t v = o.v;
    // The median: descend the halves of [0, K - 1], going left when the weight
    // at or below the middle key outweighs the rest.
    size_t i = 0, j = K - 1;
    // An exact half split goes right: with weight 1 at 0 and at 10, the last step compares 1 with
    // 1 and ends on key 10. With no weight at all the descent ends on the last key.
    while (i < j) {
      const size_t m = (i + j) / 2;
      uint64_t left = 0, right = 0;
      for (size_t q = 0; q < s.pos.size(); ++q) (s.pos[q] <= keys[m] ? left : right) += s.w[q];
      if (static_cast<int64_t>(left) > static_cast<int64_t>(right)) j = m;
      else i = m + 1;
    }
    const int64_t middle = keys[i];

    int64_t a = LOW, b = middle;
    while (a != b) {
      // Rounding up keeps a = m moving when b is a + 1. Where negative weights stop F from being
      // monotone, the result depends on which points are probed, so the midpoints are part of the
      // answer.
      const int64_t m = (a + b + 1) / 2;
      if (F(m) >= v) a = m;
      else b = m - 1;
    }
    int64_t c1 = a, sol1 = absdiff(F(a), v);
    // The bisection stops on the side where F >= v, so the neighbour across the crossing may be
    // nearer. With weight 3 at 5 and 1 at 9, v = 10 gives F(3) = 12 and F(4) = 8, a tie that keeps
    // 3.
    if (absdiff(F(a + 1), v) < sol1) c1 = a + 1, sol1 = absdiff(F(a + 1), v);

    a = middle, b = HIGH;
    while (a != b) {
      const int64_t m = a + (b - a) / 2;
      if (F(m) >= v) b = m;
      else a = m + 1;
    }
    int64_t c2 = a, sol2 = absdiff(F(a), v);
    if (absdiff(F(a - 1), v) < sol2) c2 = a - 1, sol2 = absdiff(F(a - 1), v);

    // Only a strictly better right side wins. In the same example F(8) = 10 beats the left's 2 and
    // prints "8 0", while v = 8 is hit at both 4 and 7 and prints "4 0".
    if (sol1 > sol2) c1 = c2, sol1 = sol2;
    out += std::to_string(c1) + " " + std::to_string(sol1) + "\n";
  }
  return out;
}

std::vector<ct::op> randomlog(std::mt19937_64& rng, weights kind, int n) {
  auto pick = [&](int64_t lo, int64_t hi) { return uniform(rng, lo, hi); };
  // Positions from a small pool (repeats, the ends of the domain) or anywhere.
  std::vector<int32_t> pool{0, TOP};
  for (int i = 0; i < 6; ++i) pool.push_back(static_cast<int32_t>(pick(0, pick(0, 1) ? 40 : TOP)));
  const bool spread = pick(0, 2) == 0;
  auto position = [&] {
    return spread ? static_cast<int32_t>(pick(0, TOP)) : pool[static_cast<size_t>(pick(0, 7))];
  };
  auto weight = [&]() -> int32_t {
    switch (kind) {
      case weights::nonneg:
      case weights::cancel: return static_cast<int32_t>(pick(0, pick(0, 3) ? 1000 : INT32_MAX));
      case weights::mixed: return static_cast<int32_t>(pick(-1000, 1000));
      case weights::huge:
        return static_cast<int32_t>(pick(0, 2) ? pick(INT32_MIN, INT32_MAX) : pick(0, 1) ? INT32_MIN : INT32_MAX);
    }
    return 0;
  };
  // Any type but 1 is a query, so odd values and both ends of int32_t are mixed in with 2.
  static constexpr int32_t kinds[] = {2, 2, 2, 0, 7, -1, INT32_MIN, INT32_MAX};

  std::vector<ct::op> log;
  std::vector<ct::op> placed;  // adds that a cancel log may take back
  state s;
  const int before = static_cast<int>(pick(0, 3));  // queries ahead of every add
  for (int i = 0; i < n; ++i) {
    ct::op o;
    if (i >= before && pick(0, 1) == 0) {
      o.type = 1;
      if (kind == weights::cancel && !placed.empty() && pick(0, 1) == 0) {
        const size_t k = static_cast<size_t>(pick(0, static_cast<int64_t>(placed.size()) - 1));
        o = placed[k];
        o.w = static_cast<int32_t>(0 - static_cast<uint32_t>(o.w));
        // Each add is taken back at most once, and cancel draws no negative weights, so no
        // position's total drops below zero.
        placed.erase(placed.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        o.pos = position();
        o.w = weight();
        placed.push_back(o);
      }
      s.add(o.pos, o.w);
    } else {
      o.type = kinds[pick(0, 7)];
      switch (pick(0, 4)) {
        case 0: o.v = static_cast<int64_t>(rng()); break;
        case 1: o.v = pick(-10, 2000); break;
        case 2: o.v = pick(0, 1) ? INT64_MIN : INT64_MAX; break;
        default: {  // near F somewhere, often an exact hit
          const int64_t x = pick(0, 1) ? pick(LOW, HIGH) : pick(-50, 50) + (s.pos.empty() ? 0 : s.pos[0]);
          o.v = static_cast<int64_t>(s.F(x) + static_cast<uint64_t>(pick(-2, 2)));
        }
      }
    }
    log.push_back(o);
  }
  return log;
}

std::string text(const std::vector<ct::op>& log, std::mt19937_64& rng, bool cut) {
  static const char* const gaps[] = {" ", " ", " ", "\n", "\t", "\r\n", "  \n\t", "\v", "\f"};
  std::string s;
  auto num = [&](int64_t x) {
    if (x >= 0 && uniform(rng, 0, 9) == 0) s += '+';
    if (x < 0) s += '-';
    if (uniform(rng, 0, 9) == 0) s += "00";
    const uint64_t mag = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    // The magnitude is unsigned because INT64_MIN has no positive counterpart in int64_t.
    s += std::to_string(mag);
    s += gaps[uniform(rng, 0, 8)];
  };
  for (size_t i = 0; i < log.size(); ++i) {
    const ct::op& o = log[i];
    // A cut last operation keeps only the fields that are zero past the cut.
    const bool last = cut && i + 1 == log.size();
    num(o.type);
    if (o.type == 1) {
      // Fields are read by place, so a zero position may go only if the weight goes too: position
      // 0 with weight 5 cut to "1 5" would read as position 5.
      if (!last || o.pos != 0 || o.w != 0) num(o.pos);
      if (!last || o.w != 0) num(o.w);
    } else if (!last || o.v != 0) {
      num(o.v);
    }
  }
  return s;
}

}  // namespace model
