#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <utility>

#include "shell/joining_poster.hpp"

namespace vornale {

namespace {

// A joined text stays well below what one script run should carry.
constexpr std::size_t MAX_JOINED_BYTES = 1 << 20;

void add_idle(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Never destroyed: the stream threads may still post while the process exits, after the exit handlers have run
// the destructors of function-local statics; a post then lands in an idle queue nobody drains, instead of in a
// destroyed poster.
JoiningPoster& main_poster() {
  static auto* poster = new JoiningPoster(add_idle, MAX_JOINED_BYTES);
  return *poster;
}

}  // namespace

void post_to_main(std::function<void()> work) { main_poster().post(std::move(work)); }

void post_text_to_main(std::string key, std::string text, std::function<void(std::string)> take) {
  main_poster().post_text(std::move(key), std::move(text), std::move(take));
}

}  // namespace vornale
