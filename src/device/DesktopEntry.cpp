/*
 * Parses desktop-entry text and builds a command line from its Exec value. parse keeps only the
 * first "[Desktop Entry]" group, takes the first occurrence of each key and unescapes string
 * values; it fails only when no such group exists. commandLine splits exec into arguments,
 * honouring double quotes, then expands field codes: it drops the file, URL and similar codes and
 * rejects unknown ones.
 */
#include "device/DesktopEntry.hpp"

namespace tevorin::device {

namespace {

// Trims only spaces and tabs; other white space is kept.
std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The escapes every string value may carry: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end of the value has nothing to escape and is kept literally.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        // Consumes the character after the backslash. For example, "a\sb" becomes "a b".
        switch (value[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default: // not an escape of this level: the Exec quoting rules may still need it
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

// Splits on unquoted white space; inside double quotes, \" \` \$ \\ stand for the character.
std::optional<std::vector<std::string>> splitArguments(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    bool inToken = false;
    bool quoted = false;
    // Quotes may sit inside a token: a"b c"d becomes the single argument "ab cd".
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < line.size() &&
                       (line[i + 1] == '"' || line[i + 1] == '`' || line[i + 1] == '$' || line[i + 1] == '\\')) {
                current += line[++i];
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inToken) args.push_back(std::move(current));
            current.clear();
            inToken = false;
        } else if (c == '"') {
            quoted = true;
            inToken = true;
        } else {
            current += c;
            inToken = true;
        }
    }
    // An unclosed quote makes the whole line unusable.
    if (quoted) return std::nullopt;
    if (inToken) args.push_back(std::move(current));
    return args;
}

// Codes that expand to nothing here: a token containing one of them is dropped if nothing else
// remains.
bool isRemovedCode(char code) {
    switch (code) {
    case 'f':
    case 'F':
    case 'u':
    case 'U':
    case 'd':
    case 'D':
    case 'n':
    case 'N':
    case 'v':
    case 'm':
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    bool found = false;
    bool inGroup = false;
    std::vector<std::string> seen;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A last line without a newline consumes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimSpaces(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first "[Desktop Entry]" group counts; actions and other groups follow it.
            inGroup = !found && line == "[Desktop Entry]";
            found = found || inGroup;
            continue;
        }
        if (!inGroup) continue;
        auto equals = line.find('=');
        // Lines without '=' inside the group are skipped.
        if (equals == std::string_view::npos) continue;
        const std::string key(trimSpaces(line.substr(0, equals)));
        const auto value = trimSpaces(line.substr(equals + 1));
        // A repeated key is malformed; the first one stands.
        bool repeated = false;
        for (const auto& k : seen)
            repeated = repeated || k == key;
        if (repeated) continue;
        seen.push_back(key);
        if (key == "Type")
            entry.type = unescapeValue(value);
        else if (key == "Name")
            entry.name = unescapeValue(value);
        else if (key == "Icon")
            entry.icon = unescapeValue(value);
        else if (key == "Exec")
            entry.exec = unescapeValue(value);
        else if (key == "TryExec")
            entry.tryExec = unescapeValue(value);
        else if (key == "Path")
            entry.path = unescapeValue(value);
        else if (key == "Hidden")
            entry.hidden = value == "true";
        else if (key == "NoDisplay")
            entry.noDisplay = value == "true";
    }
    // A group with no keys still parses, with every field left at its default.
    if (!found) return std::nullopt;
    return entry;
}

std::optional<std::vector<std::string>> DesktopEntry::commandLine(const std::string& entryPath) const {
    auto tokens = splitArguments(exec);
    if (!tokens) return std::nullopt;
    std::vector<std::string> argv;
    for (const auto& token : *tokens) {
        // A standalone "%i" becomes two arguments, "--icon" and the icon, or nothing when there is
        // no icon.
        if (token == "%i") {
            if (!icon.empty()) {
                argv.push_back("--icon");
                argv.push_back(icon);
            }
            continue;
        }
        std::string expanded;
        bool removedCode = false;
        for (std::size_t i = 0; i < token.size(); ++i) {
            if (token[i] != '%') {
                expanded += token[i];
                continue;
            }
            // A lone '%' at the end of a token rejects the whole command line.
            if (i + 1 == token.size()) return std::nullopt;
            const char code = token[++i];
            // "%%" gives a literal '%', "%c" the name and "%k" the entry path; for example,
            // "--k=%k" becomes "--k=" followed by the path.
            if (code == '%')
                expanded += '%';
            else if (code == 'c')
                expanded += name;
            else if (code == 'k')
                expanded += entryPath;
            else if (code == 'i' || isRemovedCode(code))
                removedCode = true;
            else
                return std::nullopt;
        }
        // "%U" alone stands for a list of files: with none, the argument disappears.
        if (expanded.empty() && removedCode) continue;
        // A token with text beside a dropped code is kept, so "--file=%f" stays as "--file=".
        argv.push_back(std::move(expanded));
    }
    // An empty or all-dropped Exec gives none rather than an empty argv.
    if (argv.empty()) return std::nullopt;
    return argv;
}

} // namespace tevorin::device
