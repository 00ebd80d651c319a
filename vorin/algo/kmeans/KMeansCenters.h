// The ways a k-means node picks its initial centres, by name, for the k-means tree's build.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace vorin {

// Picks at most k initial centres among the rows named by indices. The returned rows are views of
// dataset rows held in a buffer the chooser reuses (one per thread): copy them out before the
// thread's next call.
template <class T>
using CenterChooser = std::span<const std::span<T>> (*)(int k, std::span<const std::span<T>> rows,
                                                        std::span<const int> indices);

// The choosers by name ("random", "gonzales", "kmeanspp"), filled by registerCenterChoosers().
template <class T>
std::map<std::string, CenterChooser<T>>& centerAlgs();

void registerCenterChoosers();

namespace centers {

// k distinct rows drawn at random; a draw equal to a row already taken is skipped, so fewer than
// k come back when the rows hold fewer distinct values.
template <class T>
std::span<const std::span<T>> random(int k, std::span<const std::span<T>> rows,
                                     std::span<const int> indices);

// Farthest first: a random row, then each time the row farthest from every centre taken so far.
template <class T>
std::span<const std::span<T>> gonzales(int k, std::span<const std::span<T>> rows,
                                       std::span<const int> indices);

// k-means++ seeding: a random row, then rows drawn with probability proportional to their squared
// distance to the nearest centre taken so far.
template <class T>
std::span<const std::span<T>> kmeanspp(int k, std::span<const std::span<T>> rows,
                                       std::span<const int> indices);

}  // namespace centers

}  // namespace vorin
