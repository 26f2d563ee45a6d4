TargetVersion 3.3.0.5
Component kept
SetLauncher "$(InstallPath)\Data\..\..\x.app"
