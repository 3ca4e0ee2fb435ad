#pragma once
// A large stored catalog for benchmarks: items named "Item {k}" with SKU
// "S{k}" (k = i x stride), each with random unit vectors and a footprint on
// its first row (the photograph row), sizes spread over 15..150 mm.
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/store/db.h"
#include "support/random_vectors.h"

namespace velmo::test {

inline void fill_random_catalog(Database& db, int items, int vectors_per_item, int stride = 1) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> size(15, 150);
  for (int i = 0; i < items; ++i) {
    const std::string k = std::to_string(i * stride);
    const ItemId id = db.upsert_item("Item " + k, "S" + k);
    std::vector<Vector> vecs;
    for (int v = 0; v < vectors_per_item; ++v) vecs.push_back(random_unit(rng, 576));
    std::vector<std::optional<Dimensions>> dims(vecs.size());
    double l = size(rng), w = size(rng);
    if (w > l) std::swap(l, w);
    dims[0] = Dimensions{l, w, l * w, l / w, 2 * (l + w)};
    db.add_vectors(id, vecs, "color", false, std::nullopt, dims);
  }
}

}  // namespace velmo::test
