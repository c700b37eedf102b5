// The hash tables whose iteration order decides velmorpsp's output order: 512 buckets chosen by a
// 65599 multiplicative hash over the signed bytes of the key, visited in ascending bucket order and,
// within a bucket, newest key first. Re-adding a key (or replacing its value) never moves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmor {

inline constexpr std::size_t kBuckets = 512;

inline uint32_t KeyHash(std::string_view key) {
    uint32_t h = 0;
    for (char c : key) {
        // Bytes count as signed values; unsigned arithmetic gives the 32-bit wrap-around.
        h = h * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    }
    return h;
}

inline std::size_t KeyBucket(std::string_view key) {
    return KeyHash(key) % kBuckets;
}

// Lets the tables be searched with a string_view, without building a string for every lookup.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename Value>
class BucketTable {
  public:
    using Entry = std::pair<const std::string, Value>;

    // Adds key with value when it is new (true). An existing key keeps its value and its place.
    bool Insert(std::string_view key, Value value = Value{}) {
        if (entries_.find(key) != entries_.end()) return false;
        auto it = entries_.emplace(std::string(key), std::move(value)).first;
        buckets_[KeyBucket(key)].push_back(&*it);
        return true;
    }

    // Sets the value of key; a new key is added, an existing one keeps its place.
    void Assign(std::string_view key, Value value) {
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            it->second = std::move(value);
            return;
        }
        Insert(key, std::move(value));
    }

    bool Contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
    std::size_t size() const { return entries_.size(); }

    // Calls f(key, value) in the table's iteration order.
    template <typename F>
    void ForEach(F&& f) const {
        for (const auto& bucket : buckets_) {
            for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) f((*it)->first, (*it)->second);
        }
    }

  private:
    // Node-based map: element addresses stay valid across rehashing, so buckets can point at them.
    std::unordered_map<std::string, Value, TransparentHash, std::equal_to<>> entries_;
    std::array<std::vector<const Entry*>, kBuckets> buckets_;
};

struct NoValue {};
using BucketSet = BucketTable<NoValue>;

}  // namespace velmor
