TargetVersion 3.3.0.5
FileVersionEqualTo "$(InstallPath)\Lands of Farreach.app" 3.0.9.7 -1.-1.-1.-1
ProductVersionLessThan Lands 1.0.0.0 0.0.0.0
