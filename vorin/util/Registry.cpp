/*
 * Builds the creator table on first use, so early registrations work.
 */
#include "vorin/util/Registry.h"

namespace vorin {

std::map<std::string, Registry::Creator>& Registry::creators() {
    static std::map<std::string, Creator> table;
    return table;
}

}  // namespace vorin
