// The host's JSON as get_state and get_default_configs write it for a fresh installation (the executable in
// /opt/tessaly): host_defaults.json, which the host's own tests keep equal to what its JSON writer makes of
// the default state. Each call gives a fresh copy that a test may change.
import host from './host_defaults.json';

type Json = Record<string, unknown>;

const copy = (value: object): Json => structuredClone(value) as Json;

/** The answer of get_state for a fresh installation. */
export function stateJson(): Json {
  return copy(host.state);
}

export function censorConfigJson(): Json {
  return copy(host.state.censorConfig);
}

export function scanConfigJson(): Json {
  return copy(host.state.scanConfig);
}

export function keybindsConfigJson(): Json {
  return copy(host.state.keybindsConfig);
}

export function debugConfigJson(): Json {
  return copy(host.state.debugConfig);
}

export function instancesConfigJson(): Json {
  return copy(host.state.instancesConfig);
}

export function mlModelTemplateJson(): Json {
  return copy(host.defaultConfigs.mlModel);
}

/** The state once the page has shown the layer: it holds the default configuration of its kind. */
export function shownStateJson(): Json {
  const state = stateJson();
  const censor = state.censorConfig as { censorSelections: Json[] };
  censor.censorSelections[0]!.barCensorConfig = copy(host.defaultConfigs.barCensorConfig);
  return state;
}

/** The answer of get_default_configs: 35 members in the host's order. */
export function defaultConfigsJson(): Json {
  return copy(host.defaultConfigs);
}

/** The instances state text that get_instances_state answers while nothing runs. */
export const kIdleInstancesStateText = JSON.stringify({ instanceCreation: null, instance: null });
