TargetVersion 3.3.0.5
IgnoreBackupVka
FixFonts
AllowPatchSplitting
Test
DontRestartLauncher
Repairlist anything
StandaloneBundle x y
