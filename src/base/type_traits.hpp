// Tests of a type's shape, for code that writes or decodes any field type.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace ferrox {

// The primary template answers false and the specialisation answers true. Matching is exact: const
// std::optional<int> or a reference to one gives false, so strip qualifiers and references before
// asking.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
// The allocator is left open, so an UninitVector matches as well as a plain std::vector.
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
// The key must be exactly std::string: std::map<std::string_view, int> satisfies IsMap but not
// this test.
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsSharedPtr : std::false_type {};
// Only shared_ptr matches; unique_ptr and weak_ptr stay false.
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace ferrox
