// The names the page and the host agree on. The host keeps the same list on its side; a name used here
// and missing there is answered with an error, never ignored.

/** Commands of the program. */
export const Command = {
  getState: 'get_state',
  setState: 'set_state',
  getDefaultConfigs: 'get_default_configs',
  newInstance: 'new_instance',
  stopInstance: 'stop_instance',
  getInstancesState: 'get_instances_state',
  stopInstanceCreation: 'stop_instance_creation',
  selectDisplayAtPointForInstanceCreation: 'select_display_at_point_for_instance_creation',
  closeElevationPrompt: 'close_elevation_prompt',
  startKeybindRecording: 'start_keybind_recording',
  stopKeybindRecording: 'stop_keybind_recording',
  pickFileForMlModelSource: 'pick_file_for_ml_model_source',
  shouldShowMainWindowOnStartup: 'should_show_main_window_on_startup',
  getAvailableUpdatesInfo: 'get_available_updates_info',
} as const;

/** Commands of the web-view framework layer. */
export const FrameworkCommand = {
  /** {level: 1..5, message, location: {function, file, line, column}} */
  log: 'log',
  /** {url} */
  openUrl: 'open_url',
  /** No argument: the application's version text. */
  appVersion: 'app_version',
  /** {path}: the file's bytes as an array of numbers. */
  readFile: 'read_file',
  /** No argument: the system clipboard's text, or null when it holds none. */
  readClipboardText: 'read_clipboard_text',
  /** Operations on the calling page's own window; no argument. */
  windowShow: 'window_show',
  windowMinimize: 'window_minimize',
  windowMaximize: 'window_maximize',
  windowUnmaximize: 'window_unmaximize',
  windowIsMaximized: 'window_is_maximized',
  windowClose: 'window_close',
  /** Starts moving the window with the pointer held on a drag region. */
  windowStartDragging: 'window_start_dragging',
} as const;

/** Events the host emits. */
export const HostEvent = {
  stateSet: 'state_set',
  setInstancesState: 'set_instances_state',
  keybindRecorded: 'keybind_recorded',
  /** Sent only to the page of the window that moved or was resized. */
  windowMoved: 'window_moved',
  windowResized: 'window_resized',
} as const;

export type CommandName = (typeof Command)[keyof typeof Command] | (typeof FrameworkCommand)[keyof typeof FrameworkCommand];
export type HostEventName = (typeof HostEvent)[keyof typeof HostEvent];

/** Labels of the program's windows, as the host names them. */
export const WindowLabel = {
  main: 'main',
  elevationPrompt: 'elevation_prompt',
  displaySelectorPrefix: 'display_selector_',
} as const;

/** Levels of the logging bridge. */
export const LogLevel = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
