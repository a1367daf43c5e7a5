#pragma once
// The provider commands: connections and their keys, the protocols and the catalog,
// model lists, key hints and the connection test.
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

rt::Task<CommandOutcome> provider_connection_list(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_get(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_create(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_update(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_delete(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_list_available(CommandCall& c);
rt::Task<CommandOutcome> provider_catalog_list(CommandCall& c);
rt::Task<CommandOutcome> provider_catalog_probe_models(CommandCall& c);
rt::Task<CommandOutcome> provider_descriptor_models(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_list_models(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_secret_hint(CommandCall& c);
rt::Task<CommandOutcome> provider_connection_test(CommandCall& c);

}  // namespace vexa::commands
