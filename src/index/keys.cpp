#include "index/keys.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace ct {

int32_t cmp(const int32_t* a, const int32_t* b) { return *a - *b; }

void makekeys(const oplog& ss, keytable& kt) {
  std::vector<int32_t>& all1 = kt.all1;
  all1.clear();
  all1.reserve(std::max<size_t>(ss.adds(), 1));
  for (size_t i = 0; i < ss.size(); ++i)
    if (ss.isadd(i)) all1.push_back(ss.pos(i));
  if (all1.empty()) all1.push_back(0);
  std::sort(all1.begin(), all1.end(),
            [](const int32_t& a, const int32_t& b) { return cmp(&a, &b) < 0; });
  all1.erase(std::unique(all1.begin(), all1.end()), all1.end());
  kt.ac1 = static_cast<int32_t>(all1.size());

  const size_t k = std::max<size_t>(MINKEYS, std::bit_ceil(all1.size()));
  all1.resize(k);
  for (size_t i = static_cast<size_t>(kt.ac1); i < k; ++i) all1[i] = all1[i - 1] + 1;
  all1.shrink_to_fit();  // many repeated adds may have reserved far more than K

  kt.all2.resize(k);
  for (size_t i = 0; i < k; ++i) kt.all2[i] = TOP - all1[k - 1 - i];
  assert(std::is_sorted(kt.all2.begin(), kt.all2.end()));
}

}  // namespace ct
