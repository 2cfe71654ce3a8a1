// The configuration file read with toml++: tables and keys in any letter case, types checked.
#include "config.hpp"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "fold.hpp"
#include "host_port.hpp"
#include "nearest_name.hpp"

// The packaged toml++ library ships only its throwing parser, so parse errors arrive as
// toml::parse_error and are turned into values below.
static_assert(TOML_EXCEPTIONS, "the toml++ library is linked in its throwing form");

namespace {

// An error text, or nothing when the step succeeded.
using Error = std::optional<std::string>;

constexpr std::string_view kServerTable = "Memcache_server";
constexpr std::string_view kDefaultTable = "Default";

template <class Record>
struct Field {
  std::string_view name;
  std::variant<std::string Record::*, std::int64_t Record::*> member;
};

constexpr std::array<Field<ServerConfig>, 2> kServerFields{{
    {"Memcache_host", &ServerConfig::Memcache_host},
    {"Memcache_port", &ServerConfig::Memcache_port},
}};

constexpr std::array<Field<DefaultConfig>, 13> kDefaultFields{{
    {"Log_path", &DefaultConfig::Log_path},
    {"Listen_addr", &DefaultConfig::Listen_addr},
    {"Digest_key", &DefaultConfig::Digest_key},
    {"Shutdown_word", &DefaultConfig::Shutdown_word},
    {"Max_body_size", &DefaultConfig::Max_body_size},
    {"Admin_addr", &DefaultConfig::Admin_addr},
    {"Max_buffered_size", &DefaultConfig::Max_buffered_size},
    {"Drain_timeout", &DefaultConfig::Drain_timeout},
    {"Drain_notice", &DefaultConfig::Drain_notice},
    {"Header_timeout", &DefaultConfig::Header_timeout},
    {"Idle_timeout", &DefaultConfig::Idle_timeout},
    {"Body_timeout", &DefaultConfig::Body_timeout},
    {"Write_timeout", &DefaultConfig::Write_timeout},
}};

// What an error about one value names: the file, the field it was meant for and the key as the
// file spells it (they differ when the key matched by case folding).
struct Target {
  std::string_view source;
  std::string field;
  std::string written;
};

std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "none";
}

std::string Where(std::string_view source, const toml::source_position& at) {
  std::string out = "toml: ";
  if (!source.empty()) out.append(source).append(": ");
  if (at.line != 0) {
    out += "line " + std::to_string(at.line) + " (column " + std::to_string(at.column) + "): ";
  }
  return out;
}

std::string Mismatch(const Target& target, const toml::node& node, std::string_view want) {
  std::string out = Where(target.source, node.source().begin);
  out.append("cannot load TOML value of type ").append(TypeName(node.type()));
  out.append(" into ").append(want).append(" ").append(target.field);
  if (target.written != target.field)
    out.append(" (written as ").append(target.written).append(")");
  return out;
}

Error Store(const toml::node& node, std::string& out, const Target& target) {
  const toml::value<std::string>* text = node.as_string();
  if (text == nullptr) return Mismatch(target, node, "string field");
  out = text->get();
  return std::nullopt;
}

// The integer fields are sizes and seconds, so a negative value is refused here.
Error Store(const toml::node& node, std::int64_t& out, const Target& target) {
  const toml::value<std::int64_t>* number = node.as_integer();
  if (number == nullptr) return Mismatch(target, node, "integer field");
  if (number->get() < 0) {
    return Where(target.source, node.source().begin) + target.field +
           " must not be negative, got " + std::to_string(number->get());
  }
  out = number->get();
  return std::nullopt;
}

// Calls `apply` for every key of `table` that names the field `name`. Keys that match only by
// case folding go first and the exact key last, so the exact spelling wins when both are given;
// every one of them is still checked, so a wrongly typed spelling is never hidden.
template <class Apply>
Error ForEachMatch(const toml::table& table, std::string_view name, Apply&& apply) {
  for (const auto& [key, node] : table) {
    if (key.str() == name || !EqualFold(key.str(), name)) continue;
    if (Error error = apply(key.str(), node)) return error;
  }
  if (const toml::node* exact = table.get(name)) return apply(name, *exact);
  return std::nullopt;
}

template <class Record, std::size_t N>
Error DecodeRecord(const toml::table& table, const std::array<Field<Record>, N>& fields,
                   Record& record, const Target& section) {
  for (const Field<Record>& field : fields) {
    Error error =
        ForEachMatch(table, field.name, [&](std::string_view key, const toml::node& node) {
          const Target target{section.source, section.field + "." + std::string(field.name),
                              section.written + "." + std::string(key)};
          return std::visit([&](auto member) { return Store(node, record.*member, target); },
                            field.member);
        });
    if (error) return error;
  }
  return std::nullopt;
}

template <class Record, std::size_t N>
Error DecodeSection(const toml::table& root, std::string_view name,
                    const std::array<Field<Record>, N>& fields, Record& record,
                    std::string_view source) {
  return ForEachMatch(root, name, [&](std::string_view key, const toml::node& node) -> Error {
    const Target target{source, std::string(name), std::string(key)};
    const toml::table* table = node.as_table();
    if (table == nullptr) return Mismatch(target, node, "table");
    return DecodeRecord(*table, fields, record, target);
  });
}

Error Parse(std::string_view text, std::string_view source, toml::table& out) {
  try {
    out = toml::parse(text, source);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    return Where(source, error.source().begin) + std::string(error.description());
  } catch (const std::exception& error) {
    return Where(source, {}) + error.what();
  }
}

std::string SystemError(std::string_view operation, const std::string& path, int code) {
  return std::string(operation) + " " + path + ": " + std::system_category().message(code);
}

Error ReadAll(int fd, const std::string& path, std::string& out) {
  Result<std::string> text = ReadToEnd(fd);
  if (!text) return "read " + path + ": " + text.error();
  out = std::move(*text);
  return std::nullopt;
}

Error ReadFile(const std::string& path, std::string& out) {
  // The system call would see the path cut short at a zero byte and open another file.
  if (path.find('\0') != std::string::npos) return SystemError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  Error error = ReadAll(fd, path, out);
  ::close(fd);
  return error;
}

// A listening address that breaks the address rule, named by its setting. Start-up refuses only a
// port of digits outside 1-65535, which the resolver would take modulo 65536 and so quietly listen
// elsewhere; the other faults (no port, a name for a port) are then the listener's to report.
Error CheckAddress(std::string_view source, std::string_view name, std::string_view addr,
                   bool every_fault) {
  const std::optional<AddressFault> fault = ListenAddressFault(addr);
  if (!fault || !(every_fault || fault->numeric_port)) return std::nullopt;
  std::string out = Where(source, {}) + std::string(kDefaultTable) + "." + std::string(name);
  if (!fault->numeric_port) out.append(" ").append(QuotedValue(addr));
  return out + ": " + fault->text;
}

Error CheckAddresses(const DefaultConfig& d, std::string_view source, bool every_fault) {
  if (Error error = CheckAddress(source, "Listen_addr", d.Listen_addr, every_fault)) return error;
  if (d.Admin_addr.empty()) return std::nullopt;
  return CheckAddress(source, "Admin_addr", d.Admin_addr, every_fault);
}

// The admin listener binds after the launch line, so one on the main listener's port (of the same
// address, or with every address on either side) would stop the service only then.
Error CheckAdminApart(const DefaultConfig& d, std::string_view source) {
  if (d.Admin_addr.empty() || !ListenAddressesCollide(d.Listen_addr, d.Admin_addr)) {
    return std::nullopt;
  }
  return Where(source, {}) + "Default.Admin_addr " + QuotedValue(d.Admin_addr) +
         " is where Default.Listen_addr " + QuotedValue(d.Listen_addr) +
         " listens: give the admin listener a port of its own";
}

// A drain closes the listener at the end of its notice or at its timeout, whichever comes first,
// so a notice longer than the timeout promises new connections for a time they never get.
Error CheckDrain(DefaultConfig& d, std::string_view source) {
  d.Drain_notice_given = d.Drain_notice != kDrainNoticeUnset;
  if (!d.Drain_notice_given) d.Drain_notice = kDefaultDrainNotice;
  if (d.Drain_timeout == 0 || d.Drain_notice <= d.Drain_timeout) return std::nullopt;
  return Where(source, {}) + "Default.Drain_notice (" + std::to_string(d.Drain_notice) +
         ") must not be above Default.Drain_timeout (" + std::to_string(d.Drain_timeout) +
         "): the drain would close the listener at the timeout, not after the notice";
}

// The settings that depend on one another, once all are read.
Error CheckDefault(DefaultConfig& d, std::string_view source) {
  if (Error error = CheckAddresses(d, source, false)) return error;
  if (Error error = CheckAdminApart(d, source)) return error;
  if (Error error = CheckDrain(d, source)) return error;
  constexpr std::int64_t kHeadRoom = 1 << 20;  // a largest body and a large head beside it
  const std::int64_t least =
      d.Max_body_size > INT64_MAX - kHeadRoom ? INT64_MAX : d.Max_body_size + kHeadRoom;
  if (d.Max_buffered_size == kBufferedSizeUnset) {
    d.Max_buffered_size = std::max(kDefaultBufferedSize, least);
  } else if (d.Max_buffered_size < least) {
    return Where(source, {}) +
           "Default.Max_buffered_size must be at least Max_body_size + 1 MiB (" +
           std::to_string(least) + "), got " + std::to_string(d.Max_buffered_size);
  }
  return std::nullopt;
}

// ---- Unknown keys -----------------------------------------------------------------------------

// A key as TOML would write it: bare when it can be, quoted otherwise.
std::string KeyText(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : QuotedValue(key);
}

template <class Record, std::size_t N>
std::vector<std::string_view> Names(const std::array<Field<Record>, N>& fields) {
  std::vector<std::string_view> names;
  for (const Field<Record>& field : fields) names.push_back(field.name);
  return names;
}

// A table the service reads and the names of its keys.
struct Known {
  std::string_view table;
  std::vector<std::string_view> keys;
};

std::vector<Known> KnownTables() {
  return {{kServerTable, Names(kServerFields)}, {kDefaultTable, Names(kDefaultFields)}};
}

bool IsTable(const toml::node& node) {
  return node.is_table() || node.is_array_of_tables();
}

UnknownKey Unknown(std::string name, const toml::node& node, std::string suggestion) {
  return {std::move(name), IsTable(node), node.source().begin.line, std::move(suggestion)};
}

// A key at the top level: the nearest table name, or the nearest key of any table, written with
// its table, for a key that belongs under a table header.
std::string TopLevelSuggestion(std::string_view key, const std::vector<Known>& known) {
  std::vector<std::string_view> names;
  std::vector<std::string> shown;
  for (const Known& k : known) {
    names.push_back(k.table);
    shown.emplace_back(k.table);
  }
  for (const Known& k : known) {
    for (std::string_view field : k.keys) {
      names.push_back(field);
      shown.push_back(std::string(k.table) + "." + std::string(field));
    }
  }
  const std::optional<std::size_t> nearest = NearestName(key, names);
  return nearest ? shown[*nearest] : std::string();
}

void UnknownIn(const toml::table& table, std::string_view written, const Known& known,
               std::vector<UnknownKey>& out) {
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();  // a plain variable: lambdas capture it portably
    const auto named = [name](std::string_view field) { return EqualFold(name, field); };
    if (std::any_of(known.keys.begin(), known.keys.end(), named)) continue;
    const std::optional<std::size_t> nearest = NearestName(name, known.keys);
    out.push_back(Unknown(KeyText(written) + "." + KeyText(name), node,
                          nearest ? std::string(known.keys[*nearest]) : std::string()));
  }
}

std::vector<UnknownKey> UnknownKeys(const toml::table& root) {
  const std::vector<Known> known = KnownTables();
  std::vector<UnknownKey> out;
  for (const auto& [key, node] : root) {
    const std::string_view name = key.str();  // a plain variable: lambdas capture it portably
    const auto table = std::find_if(known.begin(), known.end(),
                                    [name](const Known& k) { return EqualFold(name, k.table); });
    if (table == known.end()) {
      out.push_back(Unknown(KeyText(key.str()), node, TopLevelSuggestion(key.str(), known)));
    } else if (const toml::table* values = node.as_table()) {
      UnknownIn(*values, key.str(), *table, out);
    }  // a known table name with a value of another type: decoding refuses it
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return out;
}

}  // namespace

Result<std::vector<UnknownKey>> FindUnknownKeys(const std::string& path) {
  std::string text;
  toml::table root;
  Error error = ReadFile(path, text);
  if (!error) error = Parse(text, path, root);
  if (error) return Fail{std::move(*error)};
  return UnknownKeys(root);
}

Result<void> CheckListenAddresses(const DefaultConfig& d, std::string_view source) {
  if (Error error = CheckAddresses(d, source, true)) return Fail{std::move(*error)};
  return {};
}

Result<Config> DecodeConfig(std::string_view text, std::string_view source) {
  Config config;
  toml::table root;
  Error error = Parse(text, source, root);
  if (!error) {
    error = DecodeSection(root, kServerTable, kServerFields, config.Memcache_server, source);
  }
  if (!error) error = DecodeSection(root, kDefaultTable, kDefaultFields, config.Default, source);
  if (!error) error = CheckDefault(config.Default, source);
  if (error) return Fail{std::move(*error)};
  return config;
}

std::string QuotedValue(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Result<Config> LoadConfig(const std::string& path) {
  std::string text;
  if (Error error = ReadFile(path, text)) return Fail{std::move(*error)};
  return DecodeConfig(text, path);
}

Result<std::string> ReadToEnd(int fd) {
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      return Result<std::string>(boost::system::in_place_value, std::move(out));
    } else if (errno != EINTR) {
      return Fail{std::system_category().message(errno)};
    }
  }
}
