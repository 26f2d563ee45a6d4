TargetVersion 3.3.0.5
SetLauncher "$(InstallPath)\Lands of Farreach Launcher.app"
