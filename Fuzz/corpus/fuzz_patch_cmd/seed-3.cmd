TargetVersion 3.3.0.5
LoFPatchIndex 1
Component after
