/*
 * Keeps the settings in a map keyed by object path and decides which values may enter it. add and
 * loadSeed create entries under paths that pathOf approves, while set only writes to existing
 * ones. A setting has no type field: the letter in its value is its type, and convert brings a
 * value to the wanted letter before add or set stores it. dump writes lines that loadSeed can read
 * back, with escape and unescape as counterparts.
 */
#include "sim/settings/settings_store.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace settingssim {

namespace {

// The whole string must be a number in the 32-bit range: 12abc stops at a and is refused. The
// empty string is caught first because strtoll would read it as 0 with nothing left over.
bool parseInteger(const std::string& s, int64_t* out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || x < INT32_MIN || x > INT32_MAX)
        return false;
    *out = x;
    return true;
}

bool parseReal(const std::string& s, double* out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    double x = std::strtod(s.c_str(), &end);
    // isfinite turns away inf and nan, which strtod accepts as words.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(x))
        return false;
    *out = x;
    return true;
}

// A path component as the settings service takes it: the characters of a D-Bus object path.
bool validComponent(const std::string& c) {
    if (c.empty())
        return false;
    for (char ch : c) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok)
            return false;
    }
    return true;
}

double asDouble(const Value& v) {
    return v.type == 'i' ? static_cast<double>(v.i) : v.d;
}

bool limited(const Setting& s) {
    return !(asDouble(s.min) == 0 && asDouble(s.max) == 0);
}

// Seeded settings keep their value as text until they are added with a type.
Value guessType(const std::string& text) {
    // Integer is tried first, since 42 also reads as a real. 3000000000 is past 32 bits and
    // becomes a real; a word such as on becomes a text.
    int64_t i;
    if (parseInteger(text, &i))
        return Value::integer(i);
    double d;
    if (parseReal(text, &d))
        return Value::real(d);
    return Value::text(text);
}

// Keeps a value on one seed line. The backslash is doubled so that unescape can tell a real
// newline from a backslash followed by n.
std::string escape(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\\' && k + 1 < s.size()) {
            ++k;
            out += s[k] == 'n' ? '\n' : s[k];
        } else {
            out += s[k];
        }
    }
    return out;
}

} // namespace

Value Value::integer(int64_t x) {
    Value v;
    v.type = 'i';
    v.i = x;
    return v;
}

Value Value::real(double x) {
    Value v;
    v.type = 'f';
    v.d = x;
    return v;
}

Value Value::text(std::string x) {
    Value v;
    v.type = 's';
    v.s = std::move(x);
    return v;
}

bool Value::operator==(const Value& o) const {
    if (type != o.type)
        return false;
    switch (type) {
    case 'i':
        return i == o.i;
    case 'f':
        return d == o.d;
    default:
        return s == o.s;
    }
}

std::optional<Value> convert(const Value& v, char type) {
    if (v.type == type)
        return v;
    switch (type) {
    case 'i':
        if (v.type == 'f') {
            // 3.0 becomes 3 and 3.5 is refused. NaN fails the first test, as it equals nothing,
            // and infinity the range test.
            if (v.d != std::floor(v.d) || v.d < INT32_MIN || v.d > INT32_MAX)
                return std::nullopt;
            return Value::integer(static_cast<int64_t>(v.d));
        } else {
            int64_t i;
            if (!parseInteger(v.s, &i))
                return std::nullopt;
            return Value::integer(i);
        }
    case 'f':
        if (v.type == 'i')
            return Value::real(static_cast<double>(v.i));
        else {
            double d;
            if (!parseReal(v.s, &d))
                return std::nullopt;
            return Value::real(d);
        }
    case 's':
        return Value::text(text(v));
    default:
        return std::nullopt;
    }
}

std::string text(const Value& v) {
    char buffer[64];
    switch (v.type) {
    case 'i':
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.i));
        return buffer;
    case 'f':
        // Without this branch 20 would print as 2e+01, the first form in the loop that reads back
        // as 20.
        if (v.d == std::floor(v.d) && std::fabs(v.d) < 1e15) {
            std::snprintf(buffer, sizeof buffer, "%.0f", v.d);
            return buffer;
        }
        // The shortest form that reads back as the same double.
        for (int digits = 1; digits <= 17; ++digits) {
            std::snprintf(buffer, sizeof buffer, "%.*g", digits, v.d);
            if (std::strtod(buffer, nullptr) == v.d)
                break;
        }
        return buffer;
    default:
        return v.s;
    }
}

std::string Store::pathOf(const std::string& group, const std::string& name) {
    std::string path = "/Settings";
    std::stringstream parts(group);
    std::string c;
    // Group Gui/Screen and name Size give /Settings/Gui/Screen/Size. A leading or doubled slash
    // yields an empty part and is refused; an empty group yields no part at all and the name lands
    // right below /Settings.
    while (std::getline(parts, c, '/')) {
        if (!validComponent(c))
            return "";
        path += "/" + c;
    }
    if (!validComponent(name))
        return "";
    return path + "/" + name;
}

std::optional<AddOutcome> Store::add(const std::string& group, const std::string& name,
                                     const Value& def, const std::string& type, const Value& min,
                                     const Value& max, std::string* error) {
    std::string path = pathOf(group, name);
    if (path.empty()) {
        *error = "group \"" + group + "\" and name \"" + name + "\" make no object path";
        return std::nullopt;
    }
    if (type != "i" && type != "f" && type != "s") {
        *error = "unknown type \"" + type + "\"";
        return std::nullopt;
    }
    const char t = type[0];
    // Texts have no limits; numbers take their limits in the setting's type.
    const char limitType = t == 's' ? 'f' : t;
    // All three are converted before the map is touched, so a refused add leaves an existing
    // setting as it was.
    auto d = convert(def, t);
    auto lo = convert(min, limitType);
    auto hi = convert(max, limitType);
    if (!d || !lo || !hi) {
        *error = "default, minimum or maximum do not fit type " + type;
        return std::nullopt;
    }
    auto it = settings_.find(path);
    if (it != settings_.end()) {
        Setting& s = it->second;
        // A seeded integer 12 added as s becomes the text 12; a value that cannot take the new
        // type, such as abc as i, gives way to the default.
        auto kept = convert(s.value, t);
        s.value = kept ? *kept : *d;
        s.defaultValue = *d;
        s.min = *lo;
        s.max = *hi;
        s.added = true;
        return AddOutcome::Kept;
    }
    Setting s;
    s.path = path;
    s.value = *d;
    s.defaultValue = *d;
    s.min = *lo;
    s.max = *hi;
    s.added = true;
    settings_.emplace(path, std::move(s));
    return AddOutcome::Created;
}

SetOutcome Store::set(const std::string& path, const Value& v, std::string* why) {
    auto it = settings_.find(path);
    if (it == settings_.end()) {
        *why = "no such setting";
        return SetOutcome::Refused;
    }
    Setting& s = it->second;
    // convert alone would parse the text 5 for an integer setting, which is why the test below
    // also compares the types. A real 5.0 does pass as 5.
    auto converted = convert(v, s.value.type);
    // A number is no text, and a text is no number: only numbers cross between i and f.
    if (!converted || (v.type == 's') != (s.value.type == 's')) {
        *why = "not a value of type " + std::string(1, s.value.type);
        return SetOutcome::Refused;
    }
    if (s.value.type != 's' && limited(s)) {
        double x = asDouble(*converted);
        if (x < asDouble(s.min) || x > asDouble(s.max)) {
            *why = "outside " + text(s.min) + ".." + text(s.max);
            return SetOutcome::Refused;
        }
    }
    // Compared after conversion, so 5.0 written to an integer setting of 5 is no change.
    if (*converted == s.value)
        return SetOutcome::Unchanged;
    s.value = *converted;
    return SetOutcome::Changed;
}

// The pointer stays valid while the store grows, because map elements do not move and nothing here
// erases them.
const Setting* Store::find(const std::string& path) const {
    auto it = settings_.find(path);
    return it == settings_.end() ? nullptr : &it->second;
}

// Lines before a malformed one stay loaded when this returns false.
bool Store::loadSeed(std::istream& in, std::string* error) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        std::string path = line.substr(0, eq);
        const std::string prefix = "/Settings/";
        // For a line without =, path is the whole line and the first test below refuses it.
        // /Settings/X has its last slash at 9, short of the prefix length 10, so it is refused
        // before the subtraction in substr could wrap.
        size_t slash = path.rfind('/');
        if (eq == std::string::npos || path.compare(0, prefix.size(), prefix) != 0 ||
            slash < prefix.size() ||
            pathOf(path.substr(prefix.size(), slash - prefix.size()), path.substr(slash + 1)) !=
                path) {
            *error =
                "line " + std::to_string(number) + ": expected /Settings/<group>/<name>=<value>";
            return false;
        }
        Value v = guessType(unescape(line.substr(eq + 1)));
        Setting& s = settings_[path];
        s.path = path;
        s.value = v;
        if (!s.added) {
            s.defaultValue = v;
            s.min = Value::integer(0);
            s.max = Value::integer(0);
        }
    }
    return true;
}

std::string Store::dump() const {
    std::string out;
    // Types are not written: the text 5 comes back as an integer until it is added as s again.
    for (const auto& [path, s] : settings_)
        out += path + "=" + escape(text(s.value)) + "\n";
    return out;
}

} // namespace settingssim
