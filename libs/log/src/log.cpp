#include "log/log.hpp"
// The facility's implementation is still to come; until then every event is dropped.
namespace logging {
tv::expected<Filter, errors::Error> Filter::parse(std::string_view) { return Filter{}; }
Filter Filter::lenient(std::string_view) { return Filter{}; }
tv::expected<Filter, errors::Error> Filter::from_env() { return Filter{}; }
bool Filter::enabled(Level, std::string_view) const { return false; }
void install(Filter, std::function<void(std::string_view)>) {}
void uninstall() {}
bool enabled(Level, std::string_view) { return false; }
void event(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::Span(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::~Span() = default;
}  // namespace logging
