TargetVersion 3.3.0.5
PatchIndex 9
