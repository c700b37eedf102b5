// The hash tables whose iteration order decides velmorpsp's output order: 512 buckets chosen by a
// 65599 multiplicative hash over the signed bytes of the key, visited in ascending bucket order and,
// within a bucket, newest key first. Re-adding a key (or replacing its value) never moves it.
//
// A result file can hold millions of distinct lines, so the tables are kept compact: key bytes lie end
// to end in blocks that never move, an entry is a pointer, a length and the index of the next older key
// of its bucket, and the lookup index is an open-addressed array of entry numbers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace sandock::velmor {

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

// Append-only storage for key bytes; what it hands out stays where it is until the arena goes.
class TextArena {
  public:
    std::string_view Store(std::string_view text) {
        if (text.size() > free_) {
            std::size_t size = std::max(text.size(), next_);
            blocks_.push_back(std::make_unique<char[]>(size));
            top_ = blocks_.back().get();
            free_ = size;
            if (next_ < kLargestBlock) next_ *= 2;
        }
        if (!text.empty()) std::memcpy(top_, text.data(), text.size());
        std::string_view stored(top_, text.size());
        top_ += text.size();
        free_ -= text.size();
        return stored;
    }

  private:
    static constexpr std::size_t kLargestBlock = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* top_ = nullptr;
    std::size_t free_ = 0;
    std::size_t next_ = 4096;
};

struct NoValue {};

template <typename Value>
class BucketTable {
  public:
    // Adds key with value when it is new (true). An existing key keeps its value and its place.
    bool Insert(std::string_view key, Value value = Value{}) {
        if (slots_.empty()) Grow();
        std::size_t slot = Find(key);
        if (slots_[slot] != 0) return false;
        Add(slot, key, std::move(value));
        return true;
    }

    // Sets the value of key; a new key is added, an existing one keeps its place.
    void Assign(std::string_view key, Value value) {
        if (slots_.empty()) Grow();
        std::size_t slot = Find(key);
        if (slots_[slot] != 0) {
            values_[slots_[slot] - 1] = std::move(value);
            return;
        }
        Add(slot, key, std::move(value));
    }

    bool Contains(std::string_view key) const { return !slots_.empty() && slots_[Find(key)] != 0; }
    std::size_t size() const { return entries_.size(); }

    // Calls f(key, value) in the table's iteration order.
    template <typename F>
    void ForEach(F&& f) const {
        for (uint32_t head : newest_) {
            for (uint32_t i = head; i != 0; i = entries_[i - 1].older)
                f(entries_[i - 1].key(), values_[i - 1]);
        }
    }

  private:
    struct Entry {
        const char* data;
        uint32_t length;
        uint32_t older;  // entry number (index + 1) of the next older key of the bucket, 0 at the end
        std::string_view key() const { return {data, length}; }
    };

    static std::size_t IndexHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // The slot holding key, or the empty slot where it belongs. The index must exist.
    std::size_t Find(std::string_view key) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t s = IndexHash(key) & mask;; s = (s + 1) & mask) {
            uint32_t n = slots_[s];
            if (n == 0 || entries_[n - 1].key() == key) return s;
        }
    }

    void Add(std::size_t slot, std::string_view key, Value value) {
        std::size_t bucket = KeyBucket(key);
        std::string_view stored = arena_.Store(key);
        entries_.push_back(Entry{stored.data(), static_cast<uint32_t>(stored.size()), newest_[bucket]});
        values_.push_back(std::move(value));
        uint32_t number = static_cast<uint32_t>(entries_.size());
        slots_[slot] = number;
        newest_[bucket] = number;
        if (2 * entries_.size() > slots_.size()) Grow();
    }

    // Doubles the index (kept at most half full) and places every entry anew.
    void Grow() {
        std::vector<uint32_t> slots(slots_.empty() ? 64 : 2 * slots_.size(), 0);
        std::size_t mask = slots.size() - 1;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            std::size_t s = IndexHash(entries_[i].key()) & mask;
            while (slots[s] != 0) s = (s + 1) & mask;
            slots[s] = static_cast<uint32_t>(i + 1);
        }
        slots_.swap(slots);
    }

    TextArena arena_;
    std::deque<Entry> entries_;  // a deque grows without moving (or copying) what it holds
    std::deque<Value> values_;
    std::vector<uint32_t> slots_;
    std::array<uint32_t, kBuckets> newest_{};
};

using BucketSet = BucketTable<NoValue>;

}  // namespace sandock::velmor
