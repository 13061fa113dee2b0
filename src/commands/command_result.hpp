#pragma once
// The one way an engine outcome becomes a command's answer: a value becomes JSON (through its `to_json` record writer
// when it has one), nothing (void, std::monostate) becomes null, an engine error becomes its display text, and a
// blocking body that ends abnormally becomes "Task join error: {}".
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "git/git_error.hpp"
#include "git/filter_drivers.hpp"
#include "runtime/blocking.hpp"

namespace ruvo::commands {

namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

}  // namespace detail

// A value as the page receives it. Records are written by the `to_json` next to their type (found by argument-
// dependent lookup, e.g. git::to_json(const StatusRecord&)); a list of records element by element; an empty optional
// is null; anything nlohmann can convert (Json, text, numbers, bools) as it is.
template <typename T>
Json to_answer_json(const T& value) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (requires { { to_json(value) } -> std::convertible_to<Json>; }) {
    return to_json(value);
  } else if constexpr (ruvo::detail::is_optional<T>::value) {
    return json_or_null(value, [](const auto& inner) { return to_answer_json(inner); });
  } else if constexpr (detail::is_vector<T>::value && !std::is_constructible_v<Json, const T&>) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_answer_json(item));
    return out;
  } else {
    return Json(value);
  }
}

// An engine outcome as the command's answer.
template <typename T>
CommandResult answer(const git::GitResult<T>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().display());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return to_answer_json(*outcome);
  }
}

// The same for an outcome given up: a JSON value, finished JSON text or an answer (a body that writes its own)
// moves instead of being copied.
template <typename T>
CommandResult answer(git::GitResult<T>&& outcome) {
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonText> || std::is_same_v<T, Answer>) {
    if (!outcome) return std::unexpected(outcome.error().display());
    return std::move(*outcome);
  } else {
    return answer(std::as_const(outcome));
  }
}

// Runs a blocking engine body (returning git::GitResult<T>) on the calling thread and answers its outcome. Every
// filter driver the body runs shares one time limit.
template <typename F>
CommandResult run_engine_body(F&& body) {
  auto outcome = runtime::run_blocking([&body] {
    const git::FilterLimitScope budget;
    return std::forward<F>(body)();
  });
  if (!outcome) return std::unexpected(runtime::task_join_error(outcome.error()));
  return answer(std::move(*outcome));
}

}  // namespace ruvo::commands
