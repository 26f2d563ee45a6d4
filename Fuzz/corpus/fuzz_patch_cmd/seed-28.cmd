TargetVersion 3.3.0.5
Component kept
SetLauncher C:\evil.app
