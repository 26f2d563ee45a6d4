TargetVersion 3.3.0.5
ProductVersionEqualTo "Lands of Farreach.app" 3.0.0.0 0xff.255.0.0
