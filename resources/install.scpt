-- Installs the daemon and the agent: run with the daemon property list, the
-- agent property list and the name of the user whose settings are copied.
on run {daemon_plist, agent_plist, user}
	set daemon_path to "/Library/LaunchDaemons/com.vembrik.Norvanta_service.plist"
	set agent_path to "/Library/LaunchAgents/com.vembrik.Norvanta_server.plist"
	set user_prefs to "/Users/" & user & "/Library/Preferences/com.vembrik.Norvanta/"
	set root_prefs to "/var/root/Library/Preferences/com.vembrik.Norvanta/"

	set write_daemon to "echo " & quoted form of daemon_plist & " > " & quoted form of daemon_path & " && chown root:wheel " & quoted form of daemon_path & ";"
	set write_agent to "echo " & quoted form of agent_plist & " > " & quoted form of agent_path & " && chown root:wheel " & quoted form of agent_path & ";"
	set copy_settings to "mkdir -p " & quoted form of root_prefs & " && cp -f " & quoted form of (user_prefs & "Norvanta.toml") & " " & quoted form of (user_prefs & "Norvanta2.toml") & " " & quoted form of root_prefs & ";"
	set stop_daemon to "launchctl bootout system " & quoted form of daemon_path & " 2>/dev/null || launchctl unload -w " & quoted form of daemon_path & " 2>/dev/null;"
	set start_daemon to "launchctl bootstrap system " & quoted form of daemon_path & " 2>/dev/null || launchctl load -w " & quoted form of daemon_path & ";"

	do shell script write_daemon & write_agent & copy_settings & stop_daemon & start_daemon with prompt "Norvanta wants to install daemon and agent" with administrator privileges
end run
