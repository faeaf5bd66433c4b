#!/bin/sh
# Ardour 7 headless behind stand-ins: its VST 2 scanner takes them, a session made by its Lua tool renders
# a sine through the stand-in for MVerb as through MVerb itself (for Linux, then for Windows when built), keeps
# its parameter, and the export completes while the test plug-in behind a stand-in kills its server in every
# block, or hangs in it.
# ardour_check.sh BIN_DIR PLUGIN_DIR (skipped, exit 77, without Debian's ardour).
set -eu
bin=$1 plugins=$2
command -v ardour7-lua >/dev/null && command -v ardour7-export >/dev/null || exit 77
[ -r /usr/lib/vst/MVerb-vst.so ] || exit 77
work=$(mktemp -d /tmp/zuvst-ardour-XXXXXX)
[ -n "${ZT_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state ZUVST_STANDIN_NOTIFY=0 ZT_CONTROL_FILE=$work/control
# Ardour's settings and scan cache for the plug-ins of one folder (the stand-ins, or MVerb itself: Lua finds a
# plug-in by name or unique ID, which a stand-in shares with its plug-in).
use() { # FOLDER
    export XDG_CONFIG_HOME=$work/config-$1 XDG_CACHE_HOME=$work/cache-$1
    mkdir -p "$XDG_CONFIG_HOME/ardour7"
    cat > "$XDG_CONFIG_HOME/ardour7/config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Ardour><Config>
  <Option name="hide-dummy-backend" value="0"/>
  <Option name="use-lxvst" value="1"/>
  <Option name="plugin-path-lxvst" value="$work/$1"/>
</Config></Ardour>
XML
}
scan() { # FOLDER
    use "$1"
    # Ardour trusts a scan only when it is newer than the file, to the second.
    sleep 1
    for f in "$work/$1"/*.so; do
        LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst-scanner -q -f "$f"
    done
}
mkdir -p "$work/vst" "$work/plain"
"$bin/zt_fault" "$plugins/zt_plugin.so" 0
"$bin/zuvst" bridge add /usr/lib/vst/MVerb-vst.so "$plugins/zt_plugin.so" --to "$work/vst" >/dev/null
cp /usr/lib/vst/MVerb-vst.so "$work/plain/"
scan plain
scan vst

# A session of one track with Ardour's sine generator and the plug-in after it, two seconds long (headless Lua
# has no session range call: it goes into the session file as Ardour writes it).
session() { # NAME PLUGIN
    cat > "$work/$1.lua" <<LUA
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:start(false)
local s = create_session("$work/$1", "$1", 48000)
local tracks = s:new_audio_track(2, 2, nil, 1, "T", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local t = tracks:front()
local p = ARDOUR.LuaAPI.new_plugin(s, "$2", ARDOUR.PluginType.LXVST, "")
assert(not p:isnil(), "no plug-in $2")
local g = ARDOUR.LuaAPI.new_luaproc(s, "SinGen")
assert(not g:isnil(), "no SinGen")
assert(t:add_processor_by_index(g, 0, nil, true))
assert(t:add_processor_by_index(p, 1, nil, true))
ARDOUR.LuaAPI.set_processor_param(p, 0, 0.25)
s:save_state("", false, false, false, false, false)
close_session()
LUA
    # Like the export, the Lua tool may fall at its own teardown: the saved session decides.
    ardour7-lua "$work/$1.lua" >/dev/null 2>&1 || true
    grep -q 'type="lxvst"' "$work/$1/$1.ardour" || { echo "making the session with $2 failed"; exit 1; }
    sed -i 's|<Locations/>|<Locations><Location id="9001" name="session" start="a0" end="a564480000" flags="IsSessionRange" locked="0" timestamp="1" cue="0"/></Locations>|' "$work/$1/$1.ardour"
}
# ardour7-export sometimes aborts at its own teardown (with no plug-in too): the file decides, once retried.
render() { # NAME
    for try in 1 2; do
        rm -f "$work/$1.wav"
        timeout 120 ardour7-export -o "$work/$1.wav" "$work/$1" "$1" >/dev/null 2>&1 || true
        [ "$(stat -c %s "$work/$1.wav" 2>/dev/null || echo 0)" -eq 384044 ] && return 0
    done
    echo "exporting $1 failed"
    exit 1
}
session mverb MVerb
grep -q 'type="lxvst" unique-id="1297511010"' "$work/mverb/mverb.ardour" || { echo "MVerb is not in the session"; exit 1; }
grep -q 'param-0="0.25"' "$work/mverb/mverb.ardour" || { echo "the session did not keep the parameter"; exit 1; }
render mverb
# The same session with MVerb itself: the same samples (16-bit, so within one step), and not silence.
same() { # RENDER WHAT
    python3 - "$work/$1.wav" "$work/direct.wav" "$2" <<'PY' || { echo "$2 differs from MVerb's render"; exit 1; }
import array, sys, wave
a, b = (array.array("h", wave.open(f).readframes(1 << 30)) for f in sys.argv[1:3])
diff = max(abs(x - y) for x, y in zip(a, b))
print(f"{sys.argv[3]} against MVerb: {len(a)} samples, largest difference {diff}, peak {max(map(abs, b))}")
sys.exit(0 if len(a) == len(b) and diff <= 1 and max(map(abs, b)) > 1000 else 1)
PY
}
use plain
session direct MVerb
render direct
same mverb "MVerb through its stand-in"
use vst
# MVerb built for Windows (scripts/mverb-dll), when there is one, behind the same stand-in: the session renders
# through the Windows server the same as MVerb itself.
dll=$bin/../windows-plugins/MVerb-vst.dll windows=
if [ -r "$dll" ]; then
    "$bin/zuvst" bridge remove MVerb-vst.so --to "$work/vst" >/dev/null
    "$bin/zuvst" bridge add "$dll" --to "$work/vst" >/dev/null
    "$bin/zuvst" bridge list --to "$work/vst" | grep -q 'MVerb-vst.so .*MVerb-vst.dll' || { echo "no stand-in for $dll"; exit 1; }
    sleep 1
    LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst-scanner -q -f "$work/vst/MVerb-vst.so"
    # What shows that it ran there is a Windows server of this check's own (its environment names this
    # check's state folder) while Ardour renders.
    (
        while :; do
            for p in $(pgrep -f 'zuvstserver[.]exe' || true); do
                { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qx "XDG_STATE_HOME=$XDG_STATE_HOME" &&
                    { touch "$work/windows-seen"; exit 0; }
            done
            sleep 0.05
        done
    ) &
    watcher=$!
    render mverb
    kill $watcher 2>/dev/null || true
    wait $watcher 2>/dev/null || true
    [ -e "$work/windows-seen" ] || { echo "MVerb for Windows did not run in a Windows server"; exit 1; }
    same mverb "MVerb for Windows through its stand-in"
    windows=" (MVerb for Windows too)"
fi
session zt "Zt Test Effect"
for fault in 13 9; do # the server killed in a block; a block that never ends
    "$bin/zt_fault" "$plugins/zt_plugin.so" $fault
    render zt
done
grep -q "	crashed	.*killed by signal 9" "$XDG_STATE_HOME/zuvst/standin.log"
grep -q "	hung	" "$XDG_STATE_HOME/zuvst/standin.log"
grep -q "	back	" "$XDG_STATE_HOME/zuvst/standin.log"
echo "Ardour rendered through the stand-ins$windows and survived a crash and a hang"
