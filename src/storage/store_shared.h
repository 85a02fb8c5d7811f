// The state that every copy of a Store shares. Private to src/storage.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "storage/store.h"

namespace quorvanel::storage {

struct Store::Shared {
  std::shared_ptr<sqlite::Pool> pool;
  embed::EmbedderHandle embedder;
  knowledge_graph::KnowledgeGraph kg = knowledge_graph::KnowledgeGraph::disabled();
  std::atomic<bool> scan_running{false};

  std::mutex tasks_mu;
  std::shared_ptr<mcp::TaskManager> tasks;

  std::mutex session_mu;
  std::optional<std::string> current_session;

  std::size_t dims = 0;
  double rrf_k = 60.0;
  double half_life_days = 90.0;
  bool vec_enabled = false;
  bool vec_loaded = false;  // the extension is loaded into every connection
};

}  // namespace quorvanel::storage
