-- Run by tests/hosts/ardour.sh in Ardour's headless Lua host: loads the LV2 plug-in into a
-- new session on the dummy backend, lists its input controls with their names and whether
-- they are automatable, and gives the cutoff an automation ramp.
--
--   ardour7-lua ardour-controls.lua <session-dir>

AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start ()
local session = create_session (arg[1], "tavik", 48000)
assert (session, "no session")

local proc = ARDOUR.LuaAPI.new_plugin (session, "https://tavik.org/plugins/tavik", ARDOUR.PluginType.LV2, "")
assert (not proc:isnil (), "the plug-in is not found")
local plugin = proc:to_insert ():plugin (0)

local controls, automatable = 0, 0
for i = 0, plugin:parameter_count () - 1 do
  if plugin:parameter_is_control (i) and plugin:parameter_is_input (i) then
    local list = ARDOUR.LuaAPI.plugin_automation (proc, controls)
    controls = controls + 1
    if not list:isnil () then
      automatable = automatable + 1
      print ("control " .. plugin:parameter_label (i))
    end
  end
end
print ("controls " .. controls .. " automatable " .. automatable)

-- The cutoff (control 11): a ramp from 200 Hz to 8 kHz over the first second.
local list = ARDOUR.LuaAPI.plugin_automation (proc, 11)
list:add (Temporal.timepos_t (0), 200, false, true)
list:add (Temporal.timepos_t (48000), 8000, false, true)
print ("cutoff automation points " .. list:size ())

close_session ()
