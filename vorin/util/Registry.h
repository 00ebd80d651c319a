// Creators of objects registered by name, so that a kind of object (a report back end, say) can
// be chosen at run time; RegisterSingleton registers one that always hands out the same instance.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorin/lib/variant.h"
#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// Root of everything a registered creator makes.
class VORIN_EXPORT Object {
  public:
    virtual ~Object() = default;
};

class VORIN_EXPORT Registry {
  public:
    // Receives the caller's arguments, each carrying its own kind; returns a new or shared object.
    using Creator = std::function<std::shared_ptr<Object>(const std::vector<Variant>& args)>;

    // One table per copy of the library (defined out of line for that reason).
    static std::map<std::string, Creator>& creators();

    // Stores the creator under name, replacing an earlier one of that name.
    static void registerCreator(const std::string& name, Creator creator) {
        creators()[name] = std::move(creator);
    }

    // nullptr when nothing is registered under name.
    static const Creator* find(const std::string& name) {
        auto it = creators().find(name);
        return it == creators().end() ? nullptr : &it->second;
    }

    // Calls the creator registered under name and checks that it made a T.
    template <class T = Object>
    static std::shared_ptr<T> create(const std::string& name,
                                     const std::vector<Variant>& args = {}) {
        const Creator* creator = find(name);
        if (creator == nullptr) throw VORINException("No creator registered under: " + name);
        std::shared_ptr<T> made = std::dynamic_pointer_cast<T>((*creator)(args));
        if (made == nullptr) {
            throw VORINException("Creator " + name + " made an object of another type");
        }
        return made;
    }
};

// A name usable as a template argument.
template <size_t N>
struct FixedName {
    char text[N];
    constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
    std::string str() const { return std::string(text, N - 1); }
};

template <FixedName Name, class C>
class RegisterSingleton {
  public:
    // The one shared instance, made on first use.
    static std::shared_ptr<C> instance() {
        static std::shared_ptr<C> one = std::make_shared<C>();
        return one;
    }

    // Registers under Name a creator that ignores its arguments and returns instance().
    static void registerCreator() {
        Registry::registerCreator(Name.str(), [](const std::vector<Variant>&) {
            return std::static_pointer_cast<Object>(instance());
        });
    }
};

}  // namespace vorin
