/*
 * Holds the cache contents as one JSON object guarded by a mutex. open loads the file, the getters
 * read only from memory, and each store updates the object and rewrites the whole file. Until open
 * enables it, stores do nothing and the getters see an empty object.
 */
#include "cache_file.h"

#include <fstream>
#include <sstream>

namespace standin {

void CacheFile::open(bool enabled, const std::string& path) {
    std::lock_guard lk(mu_);
    enabled_ = enabled;
    path_ = path;
    data_ = Json::object();
    if (!enabled_) return;
    std::ifstream in(path_, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        Json parsed = Json::parse(text.str(), nullptr, false);
        // A missing, unreadable or non-object file leaves an empty object, which save then writes
        // over the file.
        if (parsed.is_object()) data_ = parsed;
    }
    save();
}

std::string CacheFile::selected(const std::string& group) {
    std::lock_guard lk(mu_);
    auto sel = data_.find("selected");
    // Returns empty when nothing was stored for the group or the stored value is not text.
    if (sel == data_.end() || !sel->is_object()) return "";
    auto it = sel->find(group);
    return it != sel->end() && it->is_string() ? it->get<std::string>() : "";
}

void CacheFile::store_selected(const std::string& group, const std::string& tag) {
    std::lock_guard lk(mu_);
    if (!enabled_) return;
    if (!data_["selected"].is_object()) data_["selected"] = Json::object();
    data_["selected"][group] = tag;
    save();
}

bool CacheFile::has_rule_set(const std::string& tag) {
    std::lock_guard lk(mu_);
    auto sets = data_.find("rule_sets");
    return sets != data_.end() && sets->is_object() && sets->contains(tag);
}

void CacheFile::store_rule_set(const std::string& tag) {
    std::lock_guard lk(mu_);
    if (!enabled_) return;
    if (!data_["rule_sets"].is_object()) data_["rule_sets"] = Json::object();
    data_["rule_sets"][tag] = rfc3339_nano(Clock::now());
    save();
}

// Called by the public methods with mu_ already held; it takes no lock itself.
void CacheFile::save() {
    if (!enabled_) return;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << data_.dump(2) << "\n";
}

}  // namespace standin
