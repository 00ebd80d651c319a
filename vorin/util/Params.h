// The parameter dictionary through which every algorithm setting travels: text keys mapped to
// Variant values. OrderedParams keeps the order in which its keys were first set.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorin/lib/variant.h"
#include "vorin_export.h"

namespace vorin {

class InputStream;

class VORIN_EXPORT Params {
  public:
    // What `params[key]` returns: assigning through it inserts or replaces the entry, reading
    // through it requires the key to be present.
    class Ref {
      public:
        Ref(Params& params, std::string key) : params_(params), key_(std::move(key)) {}

        Ref& operator=(const Ref& other) { return *this = Variant(other); }
        Ref& operator=(Variant v) {
            params_.set(key_, std::move(v));
            return *this;
        }
        Ref& operator=(int v) { return *this = Variant(v); }
        Ref& operator=(unsigned v) { return *this = Variant(v); }
        Ref& operator=(float v) { return *this = Variant(v); }
        Ref& operator=(double v) { return *this = Variant(v); }
        Ref& operator=(const char* v) { return *this = Variant(v); }
        Ref& operator=(std::string v) { return *this = Variant(std::move(v)); }

        template <class T>
        T get() const {
            return value().get<T>();
        }
        template <class T>
        bool isA() const {
            return value().isA<T>();
        }
        operator Variant() const { return value(); }
        std::string toStringImpl() const { return value().toStringImpl(); }
        bool operator==(std::string_view text) const { return value() == text; }

      private:
        const Variant& value() const { return params_.at(key_); }

        Params& params_;
        std::string key_;
    };

    Params() = default;
    Params(const Params&) = default;
    Params(Params&&) = default;
    Params& operator=(const Params&) = default;
    Params& operator=(Params&&) = default;
    virtual ~Params();

    Ref operator[](const std::string& key) { return Ref(*this, key); }
    // Reading a const dictionary; absent keys raise as `at` does.
    const Variant& operator[](const std::string& key) const { return at(key); }

    // Throws VORINException("Cannot find param index:" + key) when the key is absent.
    const Variant& at(const std::string& key) const;
    bool contains(const std::string& key) const { return entries_.count(key) != 0; }
    virtual void set(const std::string& key, Variant v);
    size_t size() const { return entries_.size(); }

    // The entries in iteration order (for Params the map's order).
    virtual std::vector<std::pair<std::string, Variant>> items() const;

    // "[k: v, k: v]" in the map's order, built within 1000 characters.
    std::string toString() const;

    // A parameter file is read whole, so its size is bounded: far above any real one (a file of
    // generated settings runs to megabytes), far below what a sparse file or an endless input
    // would ask of memory. load refuses a larger one, before reading when the input's size
    // says so, with "<file> :: parameter file is too large to fit within 67108864 bytes (64 MiB)".
    static constexpr size_t MAX_FILE_BYTES = size_t{64} << 20;

    // What save writes: a "key = value" line per entry of items(), which load reads back.
    std::string fileText() const;
    void save(const std::string& file) const;
    void load(const std::string& file);
    void load(InputStream& in);

    using Map = std::map<std::string, Variant>;
    Map::iterator begin() { return entries_.begin(); }
    Map::iterator end() { return entries_.end(); }
    Map::const_iterator begin() const { return entries_.begin(); }
    Map::const_iterator end() const { return entries_.end(); }

  private:
    Map entries_;
};

// Assigns every entry of src into dst; entries of dst that src lacks stay.
VORIN_EXPORT void copy(Params& dst, const Params& src);

class VORIN_EXPORT OrderedParams : public Params {
  public:
    // Keys in the order they were first set; items() walks this list.
    std::vector<std::string> keyOrder;

    void set(const std::string& key, Variant v) override;
    // Each key of keyOrder is fetched by key, so one the map lacks raises "Cannot find param
    // index:".
    std::vector<std::pair<std::string, Variant>> items() const override;
};

}  // namespace vorin
