-- One complete update transaction, run with the user, the caller's process id,
-- the downloaded disk image and its expected SHA-256. Its names are templates:
-- correct_app_name rewrites them for the installed application before it runs.
on run {user, current_pid, source_path, expected_sha}
	set body to "set -u" & linefeed & ¬
		"user=$1; caller_pid=$2; source_dmg=$3; expected_sha=$4" & linefeed & ¬
		"app=/Applications/Norvanta.app" & linefeed & ¬
		"label=com.vembrik.Norvanta" & linefeed & ¬
		"daemon_plist=/Library/LaunchDaemons/${label}_service.plist" & linefeed & ¬
		"agent_plist=/Library/LaunchAgents/${label}_server.plist" & linefeed & ¬
		"uid=$(id -u \"$user\")" & linefeed & ¬
		"work=$(mktemp -d /tmp/norvanta-update.XXXXXX) || exit 1" & linefeed & ¬
		"mnt=\"$work/mnt\"" & linefeed & ¬
		"swapped=0" & linefeed & ¬
		"committed=0" & linefeed & ¬
		"" & linefeed & ¬
		"cleanup() {" & linefeed & ¬
		"  status=$?" & linefeed & ¬
		"  if [ \"$swapped\" = 1 ] && [ \"$committed\" = 0 ]; then" & linefeed & ¬
		"    launchctl bootout \"gui/$uid\" \"$agent_plist\" 2>/dev/null || launchctl asuser \"$uid\" launchctl unload -w \"$agent_plist\" 2>/dev/null" & linefeed & ¬
		"    launchctl bootout system \"$daemon_plist\" 2>/dev/null || launchctl unload -w \"$daemon_plist\" 2>/dev/null" & linefeed & ¬
		"    if [ -d \"$app.old.$$\" ]; then" & linefeed & ¬
		"      rm -rf \"$app.new.$$\"" & linefeed & ¬
		"      [ -d \"$app\" ] && mv \"$app\" \"$app.new.$$\"" & linefeed & ¬
		"      mv \"$app.old.$$\" \"$app\"" & linefeed & ¬
		"    fi" & linefeed & ¬
		"    [ -f \"$work/daemon.plist\" ] && cp -f \"$work/daemon.plist\" \"$daemon_plist\"" & linefeed & ¬
		"    [ -f \"$work/agent.plist\" ] && cp -f \"$work/agent.plist\" \"$agent_plist\"" & linefeed & ¬
		"    launchctl bootstrap system \"$daemon_plist\" 2>/dev/null || launchctl load -w \"$daemon_plist\"" & linefeed & ¬
		"    launchctl bootstrap \"gui/$uid\" \"$agent_plist\" 2>/dev/null || launchctl asuser \"$uid\" launchctl load -w \"$agent_plist\"" & linefeed & ¬
		"  fi" & linefeed & ¬
		"  hdiutil detach \"$mnt\" -force >/dev/null 2>&1" & linefeed & ¬
		"  rm -rf \"$app.new.$$\" \"$work\"" & linefeed & ¬
		"  exit $status" & linefeed & ¬
		"}" & linefeed & ¬
		"trap cleanup EXIT" & linefeed & ¬
		"" & linefeed & ¬
		"# A root-owned copy, hashed again, so nothing can swap the image after the check." & linefeed & ¬
		"cp \"$source_dmg\" \"$work/update.dmg\" && chown root:wheel \"$work/update.dmg\" && chmod 600 \"$work/update.dmg\" || exit 1" & linefeed & ¬
		"actual_sha=$(env -i /usr/bin/shasum -a 256 \"$work/update.dmg\" | awk '{print $1}')" & linefeed & ¬
		"[ \"$actual_sha\" = \"$expected_sha\" ] || exit 2" & linefeed & ¬
		"mkdir \"$mnt\" && hdiutil attach -readonly -nobrowse -noautoopen -mountpoint \"$mnt\" \"$work/update.dmg\" >/dev/null || exit 3" & linefeed & ¬
		"new_app=$(find \"$mnt\" -maxdepth 1 -name '*.app' -type d | head -n 1)" & linefeed & ¬
		"[ -n \"$new_app\" ] || exit 4" & linefeed & ¬
		"ditto \"$new_app\" \"$app.new.$$\" || exit 5" & linefeed & ¬
		"old_id=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' \"$app/Contents/Info.plist\")" & linefeed & ¬
		"new_id=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' \"$app.new.$$/Contents/Info.plist\")" & linefeed & ¬
		"[ -n \"$old_id\" ] && [ \"$old_id\" = \"$new_id\" ] || exit 6" & linefeed & ¬
		"cp -f \"$daemon_plist\" \"$work/daemon.plist\" 2>/dev/null" & linefeed & ¬
		"cp -f \"$agent_plist\" \"$work/agent.plist\" 2>/dev/null" & linefeed & ¬
		"" & linefeed & ¬
		"swapped=1" & linefeed & ¬
		"launchctl bootout \"gui/$uid\" \"$agent_plist\" 2>/dev/null || launchctl asuser \"$uid\" launchctl unload -w \"$agent_plist\" 2>/dev/null" & linefeed & ¬
		"launchctl bootout system \"$daemon_plist\" 2>/dev/null || launchctl unload -w \"$daemon_plist\" 2>/dev/null" & linefeed & ¬
		"for pid in $(pgrep -f \"$app/Contents/MacOS/\"); do" & linefeed & ¬
		"  [ \"$pid\" = \"$caller_pid\" ] || kill -9 \"$pid\" 2>/dev/null" & linefeed & ¬
		"done" & linefeed & ¬
		"mv \"$app\" \"$app.old.$$\" || exit 7" & linefeed & ¬
		"mv \"$app.new.$$\" \"$app\" || exit 8" & linefeed & ¬
		"xattr -r -d com.apple.quarantine \"$app\" 2>/dev/null" & linefeed & ¬
		"" & linefeed & ¬
		"# The new release writes the property lists it will run under." & linefeed & ¬
		"tries=0" & linefeed & ¬
		"until \"$app/Contents/MacOS/service\" --write-plists; do" & linefeed & ¬
		"  tries=$((tries + 1))" & linefeed & ¬
		"  [ \"$tries\" -lt 60 ] || exit 9" & linefeed & ¬
		"  sleep 1" & linefeed & ¬
		"done" & linefeed & ¬
		"" & linefeed & ¬
		"launchctl bootstrap system \"$daemon_plist\" 2>/dev/null || launchctl load -w \"$daemon_plist\" || exit 10" & linefeed & ¬
		"launchctl bootstrap \"gui/$uid\" \"$agent_plist\" 2>/dev/null || launchctl asuser \"$uid\" launchctl load -w \"$agent_plist\"" & linefeed & ¬
		"checks=0" & linefeed & ¬
		"until launchctl print \"system/${label}_service\" 2>/dev/null | grep -q 'state = running' && [ -S /tmp/Norvanta-service/ipc_service ]; do" & linefeed & ¬
		"  checks=$((checks + 1))" & linefeed & ¬
		"  [ \"$checks\" -lt 30 ] || exit 11" & linefeed & ¬
		"  sleep 1" & linefeed & ¬
		"done" & linefeed & ¬
		"" & linefeed & ¬
		"committed=1" & linefeed & ¬
		"rm -rf \"$app.old.$$\"" & linefeed & ¬
		"kill -9 \"$caller_pid\" 2>/dev/null" & linefeed & ¬
		"exit 0"
	do shell script "/bin/bash -c " & quoted form of body & " norvanta-update " & quoted form of user & " " & quoted form of (current_pid as text) & " " & quoted form of source_path & " " & quoted form of expected_sha with prompt "Norvanta wants to update itself" with administrator privileges
end run
