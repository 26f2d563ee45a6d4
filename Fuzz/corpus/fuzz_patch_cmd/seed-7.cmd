TargetVersion 3.3.0.5
LoFPatchIndex x
Component after
