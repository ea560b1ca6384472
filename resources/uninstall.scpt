-- Unloads the daemon and removes the daemon and agent property lists.
set daemon_path to "/Library/LaunchDaemons/com.vembrik.Norvanta_service.plist"
set agent_path to "/Library/LaunchAgents/com.vembrik.Norvanta_server.plist"
do shell script "launchctl unload -w " & quoted form of daemon_path & "; rm -f " & quoted form of daemon_path & " " & quoted form of agent_path & ";" with prompt "Norvanta wants to unload daemon" with administrator privileges
